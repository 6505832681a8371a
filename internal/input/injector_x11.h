// The X11 injector: XTest for pointer and keys, XFixes for the cursor shape,
// RandR for where the desktop's origin lies on the X screen.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/input/input.h"

namespace orv::input {

struct MonitorBox {
  int X = 0, Y = 0, W = 0, H = 0;
  bool Primary = false;
};

struct Origin {
  int X = 0, Y = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Desktop coordinates put the primary monitor's top-left corner at 0,0; this
// is that corner on the X screen. Without a primary monitor the first one
// counts; without monitors the X screen's own origin.
Origin PrimaryOrigin(std::span<const MonitorBox> monitors);

// An injector on the given X display (empty: $DISPLAY). The connection is
// made now and made again after it is lost.
std::shared_ptr<Injector> NewX11(std::string display_name);

}  // namespace orv::input
