// A clipboard for tests: a text in memory that a test sets as if copied on
// the device, with a count of reads, an optional failure of writes, and a way
// to make reads see "no text" (an image, say).
//
// Threads: every method may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/clip/clip.h"

namespace orv::clip {

class FakeClipboard final : public Clipboard {
 public:
  Result<std::string> Get() override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (!text_) return Fail("clipboard: no text");
    return *text_;
  }
  Status SetLocal(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (fail_set_) return Fail("clipboard: cannot take the clipboard");
    text_ = std::string(text);
    sets_.emplace_back(text);
    return {};
  }

  // As if copied on the device; nullopt: something that is not text.
  void Copy(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  void FailSet(bool fail) {
    std::lock_guard lock(mu_);
    fail_set_ = fail;
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // What SetLocal wrote, in order.
  std::vector<std::string> Sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  std::optional<std::string> Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::vector<std::string> sets_;
  bool fail_set_ = false;
  int reads_ = 0;
};

}  // namespace orv::clip
