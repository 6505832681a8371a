// The X11 connection shared by the capture backends: one display connection
// (internal/x11) guarded by its owner's mutex, and the monitor layout from
// RandR. X errors are caught by an ErrorTrap around each call site.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/desktop_layout.h"
#include "internal/capture/image.h"
#include "internal/x11/display.h"

namespace orv::capture::x11 {

// One monitor: `desk` in desktop coordinates, `screen` in root-window pixels.
using ScreenMonitor = DesktopMonitor;

// What the monitors look like right now.
struct Layout {
  Rect root;  // the root window, (0, 0) to its size
  std::vector<ScreenMonitor> monitors;
};

using ErrorTrap = ::orv::x11::ErrorTrap;

class Conn {
 public:
  // Opens the display named by $DISPLAY.
  static Result<std::unique_ptr<Conn>> Open();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ::orv::x11::Connection& conn() const { return *conn_; }
  Display* dpy() const { return conn_->get(); }
  unsigned long root() const { return conn_->root(); }
  // The connection to the server was lost; the owner should open a new one.
  bool broken() const { return conn_->lost(); }

  // Monitors from the RandR monitor list, arranged by the desktop layout
  // rule (desktop_layout.h) that input follows too.
  Result<Layout> layout();

 private:
  Conn() = default;

  std::unique_ptr<::orv::x11::Connection> conn_;
  bool randr_ = false;
};

// The rectangle shifted by (dx, dy).
inline Rect Shift(Rect r, int dx, int dy) {
  return Rect{{r.min.x + dx, r.min.y + dy}, {r.max.x + dx, r.max.y + dy}};
}
inline Rect Intersect(Rect a, Rect b) {
  Rect r{{a.min.x > b.min.x ? a.min.x : b.min.x, a.min.y > b.min.y ? a.min.y : b.min.y},
         {a.max.x < b.max.x ? a.max.x : b.max.x, a.max.y < b.max.y ? a.max.y : b.max.y}};
  if (r.Empty()) return Rect{};
  return r;
}

}  // namespace orv::capture::x11
