// A clock for tests: time moves only when the code under test sleeps or the
// test advances it. Sleeps return at once (false when their stop token is set).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "internal/base/clock.h"

namespace orv::testing {

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Monotonic() const override;
  bool SleepFor(std::chrono::milliseconds d, std::stop_token stop = {}) override;

  void Advance(std::chrono::milliseconds d);
  // Every sleep asked for so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Runs after every sleep, on the sleeping thread.
  void OnSleep(std::function<void(std::chrono::milliseconds)> hook);

 private:
  mutable std::mutex mu_;
  std::chrono::milliseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> on_sleep_;
};

}  // namespace orv::testing
