// Collects the process's log lines while it lives (one at a time per process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace orv::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines without the date and time prefix and without the line end.
  std::vector<std::string> lines() const;
  // Every line, each with its "\n".
  std::string text() const;
  bool Has(std::string_view text) const;
  // Waits until a line holding `text` arrives (or has arrived).
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // How many lines hold `text`.
  int Count(std::string_view text) const;

 private:
  log::Sink prev_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace orv::testing
