// Wall-clock time, monotonic time and sleeping behind one interface, so that
// back-offs, re-check loops, deadlines and watchdogs can be driven by a fake
// clock in tests (tests/support/fake_clock.h).
//
// Threading: implementations are called from any thread at once.
#pragma once

#include <chrono>
#include <stop_token>

namespace orv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  // Sleeps for `d`, or less when `stop` is requested meanwhile. Returns false
  // when it woke for the stop.
  virtual bool SleepFor(std::chrono::milliseconds d, std::stop_token stop = {}) = 0;
};

// The real clock of the process.
Clock& SystemClock();

}  // namespace orv
