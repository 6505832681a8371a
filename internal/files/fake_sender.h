// A Sender for tests: records what the service sends into a Record the test
// keeps, with a queue level, a send failure, a usable flag and a gate on
// binary sends the test controls. The Record learns when the sender is
// released, which is when a download that held it has ended.
//
// Threads: every method may be called from any thread; the Wait* helpers
// block the caller until the service has got that far.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/files/files.h"

namespace orv::files {

struct SenderRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<Bytes> chunks;
  uint64_t buffered = 0;
  bool fail_sends = false;
  bool usable = true;
  bool hold_sends = false;  // binary sends wait while set
  int buffered_polls = 0;   // BufferedAmount calls
  int send_calls = 0;       // binary sends attempted
  bool released = false;    // the sender has been destroyed

  void Set(auto fn) {
    std::lock_guard lock(mu);
    fn(*this);
    cv.notify_all();
  }
  std::vector<Json> Messages() {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& t : texts) out.push_back(Json::parse(t));
    return out;
  }
  std::vector<Bytes> Chunks() {
    std::lock_guard lock(mu);
    return chunks;
  }
  // Waits for a condition on the record.
  bool Wait(auto pred, std::chrono::milliseconds max = std::chrono::seconds(15)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, max, [&] { return pred(*this); });
  }
  // Waits for a message whose "t" is `t`; returns the last such.
  std::optional<Json> WaitFor(const std::string& t, std::chrono::milliseconds max = std::chrono::seconds(15)) {
    std::optional<Json> found;
    Wait(
        [&](SenderRecord& r) {
          for (const auto& s : r.texts) {
            auto j = Json::parse(s);
            if (j.value("t", "") == t) found = j;
          }
          return found.has_value();
        },
        max);
    return found;
  }
  bool WaitReleased() {
    return Wait([](SenderRecord& r) { return r.released; });
  }
};

class FakeSender final : public Sender {
 public:
  explicit FakeSender(std::shared_ptr<SenderRecord> rec = std::make_shared<SenderRecord>()) : rec_(std::move(rec)) {}
  ~FakeSender() override { rec_->Set([](SenderRecord& r) { r.released = true; }); }

  uint64_t BufferedAmount() override {
    std::lock_guard lock(rec_->mu);
    ++rec_->buffered_polls;
    rec_->cv.notify_all();
    return rec_->buffered;
  }
  Status Send(ByteView data) override {
    std::unique_lock lock(rec_->mu);
    ++rec_->send_calls;
    rec_->cv.notify_all();
    rec_->cv.wait(lock, [&] { return !rec_->hold_sends; });
    if (rec_->fail_sends) return Fail("channel closed");
    rec_->chunks.emplace_back(data.begin(), data.end());
    rec_->cv.notify_all();
    return {};
  }
  Status SendText(std::string_view text) override {
    std::lock_guard lock(rec_->mu);
    if (rec_->fail_sends) return Fail("channel closed");
    rec_->texts.emplace_back(text);
    rec_->cv.notify_all();
    return {};
  }
  bool Usable() override {
    std::lock_guard lock(rec_->mu);
    return rec_->usable;
  }

  const std::shared_ptr<SenderRecord>& record() const { return rec_; }

 private:
  std::shared_ptr<SenderRecord> rec_;
};

}  // namespace orv::files
