#include "internal/capture/desktop_layout.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace orv::capture {

DesktopLayout ArrangeDesktop(std::span<const ScreenOutput> outputs, Rect root) {
  std::vector<ScreenOutput> mons;
  for (const ScreenOutput& o : outputs) {
    if (!o.screen.Empty()) mons.push_back(o);
  }
  if (mons.empty()) mons.push_back({root, true, 0});
  std::stable_sort(mons.begin(), mons.end(), [](const ScreenOutput& a, const ScreenOutput& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.screen.min.x != b.screen.min.x) return a.screen.min.x < b.screen.min.x;
    if (a.screen.min.y != b.screen.min.y) return a.screen.min.y < b.screen.min.y;
    return a.name < b.name;
  });
  DesktopLayout out;
  out.origin = mons.front().screen.min;
  for (const ScreenOutput& m : mons) {
    Rect desk{{m.screen.min.x - out.origin.x, m.screen.min.y - out.origin.y},
              {m.screen.max.x - out.origin.x, m.screen.max.y - out.origin.y}};
    out.monitors.push_back({desk, m.screen});
  }
  return out;
}

bool HasMonitorList(Display* d) {
  int ev = 0, err = 0, major = 0, minor = 0;
  return XRRQueryExtension(d, &ev, &err) && XRRQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

std::vector<ScreenOutput> ReadScreenOutputs(Display* d, unsigned long root) {
  std::vector<ScreenOutput> out;
  int n = 0;
  XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &n);
  for (int i = 0; info != nullptr && i < n; ++i) {
    const XRRMonitorInfo& m = info[i];
    out.push_back({Rect{{m.x, m.y}, {m.x + m.width, m.y + m.height}}, m.primary != 0, m.name});
  }
  if (info != nullptr) XRRFreeMonitors(info);
  return out;
}

DesktopLayout ReadDesktopLayout(Display* d, unsigned long root, bool monitor_list) {
  Window root_ret = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  Rect screen{};
  if (XGetGeometry(d, root, &root_ret, &x, &y, &w, &h, &border, &depth)) {
    screen = Rect{{0, 0}, {static_cast<int>(w), static_cast<int>(h)}};
  }
  std::vector<ScreenOutput> outputs;
  if (monitor_list) outputs = ReadScreenOutputs(d, root);
  return ArrangeDesktop(outputs, screen);
}

}  // namespace orv::capture
