// Where the desktop lies on the X screen. Capture and input both place
// desktop coordinates with this one rule, so that a viewer's click lands on
// the pixel it was shown.
//
// The X server numbers root-window pixels from the screen's top-left corner;
// desktop coordinates put the primary monitor's top-left corner at (0, 0), so
// monitors left of or above it lie at negative coordinates.
#pragma once

#include <span>
#include <vector>

#include "internal/capture/image.h"

typedef struct _XDisplay Display;  // NOLINT: the same typedef as <X11/Xlib.h>

namespace orv::capture {

// One monitor as the X server lists it, in root-window pixels.
struct ScreenOutput {
  Rect screen;
  bool primary = false;
  unsigned long name = 0;  // the monitor's name atom; orders equal positions
};

// One monitor of the desktop: `desk` in desktop coordinates, `screen` in
// root-window pixels.
struct DesktopMonitor {
  Rect desk;
  Rect screen;
  friend bool operator==(const DesktopMonitor&, const DesktopMonitor&) = default;
};

struct DesktopLayout {
  Point origin;  // the root-window pixel that is desktop (0, 0)
  std::vector<DesktopMonitor> monitors;
};

// The rule:
//  - monitors without area (zero or negative width or height, as disabled
//    outputs and half-made client monitors report) are left out;
//  - the order is the primary monitor first, then the others by left edge,
//    top edge and name, whatever order the server listed them in;
//  - the first monitor in that order is the desktop's (0, 0): the primary,
//    or without one the leftmost (then topmost) monitor;
//  - without any monitor left, the root window is the one monitor.
// Positions may be negative or reach beyond the root window; they are kept.
DesktopLayout ArrangeDesktop(std::span<const ScreenOutput> outputs, Rect root);

// Whether the server lists monitors (RandR 1.5 or later).
bool HasMonitorList(Display* d);
// The server's active monitors in its own order; empty without RandR 1.5.
// X errors go to the connection's error handler.
std::vector<ScreenOutput> ReadScreenOutputs(Display* d, unsigned long root);
// The layout of the screen whose root window is `root`: its monitors (when
// `monitor_list`) arranged by the rule above.
DesktopLayout ReadDesktopLayout(Display* d, unsigned long root, bool monitor_list);

}  // namespace orv::capture
