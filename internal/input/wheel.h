// Wheel amounts to wheel clicks. Viewers send Windows wheel units (120 a
// notch, often in small steps from smooth-scrolling devices); X knows only
// whole clicks of the wheel buttons.
#pragma once

namespace orv::input {

constexpr double kWheelUnitsPerNotch = 120;
// One event never turns into more clicks than this.
constexpr int kMaxWheelClicks = 100;

// One axis. Add returns the signed number of whole notches and keeps the
// remainder for the next event in the same direction; turning round starts
// from nothing.
class WheelAxis {
 public:
  int Add(double units);
  double remainder() const { return rem_; }

 private:
  double rem_ = 0;
};

}  // namespace orv::input
