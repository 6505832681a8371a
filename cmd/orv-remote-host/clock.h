// Wall-clock time and sleeping, behind an interface so the reconnect back-off,
// the terms wait and the daily terms re-check can be driven by a fake in tests.
#pragma once

#include <chrono>

namespace orv::agent {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual void SleepFor(std::chrono::milliseconds d) = 0;
};

// The real clock of the process.
Clock& SystemClock();

}  // namespace orv::agent
