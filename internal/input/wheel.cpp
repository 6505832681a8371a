#include "internal/input/wheel.h"

#include <cmath>

namespace orv::input {

int WheelAxis::Add(double units) {
  if (!std::isfinite(units) || units == 0) return 0;
  if (rem_ != 0 && std::signbit(rem_) != std::signbit(units)) rem_ = 0;
  rem_ += units;
  double notches = std::trunc(rem_ / kWheelUnitsPerNotch);
  if (std::fabs(notches) > kMaxWheelClicks) {
    rem_ = 0;
    return notches > 0 ? kMaxWheelClicks : -kMaxWheelClicks;
  }
  rem_ -= notches * kWheelUnitsPerNotch;
  return static_cast<int>(notches);
}

}  // namespace orv::input
