// The X11 connection shared by the capture backends: one Display guarded by
// its owner's mutex, X errors reported as values instead of ending the
// process, and the monitor layout from RandR.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/desktop_layout.h"
#include "internal/capture/image.h"

typedef struct _XDisplay Display;  // NOLINT: the same typedef as <X11/Xlib.h>

namespace orv::capture::x11 {

// One monitor: `desk` in desktop coordinates, `screen` in root-window pixels.
using ScreenMonitor = DesktopMonitor;

// What the monitors look like right now.
struct Layout {
  Rect root;  // the root window, (0, 0) to its size
  std::vector<ScreenMonitor> monitors;
};

class Conn;
// Xlib callbacks (the error event is an XErrorEvent).
int onXError(Display* d, void* event);
void onIOExit(Display* d, void* conn);

class Conn {
 public:
  // Opens the display named by $DISPLAY.
  static Result<std::unique_ptr<Conn>> Open();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Display* dpy() const { return dpy_; }
  unsigned long root() const { return root_; }
  // The connection to the server was lost; the owner should open a new one.
  bool broken() const { return broken_.load(); }

  // Starts recording X errors of this connection; `untrap` waits until the
  // server has processed every request so far and returns the first error
  // since `trap` ("BadMatch (invalid parameter attributes), request 73.0").
  // Both are called with the owner's mutex held.
  void trap();
  std::optional<std::string> untrap();

  // Monitors from the RandR monitor list, arranged by the desktop layout
  // rule (desktop_layout.h) that input follows too.
  Result<Layout> layout();

 private:
  Conn() = default;
  friend int onXError(Display*, void*);
  friend void onIOExit(Display*, void*);

  Display* dpy_ = nullptr;
  unsigned long root_ = 0;
  bool randr_ = false;
  std::atomic<bool> broken_{false};
  std::optional<std::string> err_;  // written by the error handler under the display lock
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
