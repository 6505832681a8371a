#include "internal/capture/x11_linux.h"

#include <X11/Xlib.h>

namespace orv::capture::x11 {

Result<std::unique_ptr<Conn>> Conn::Open() {
  auto x = ::orv::x11::Connection::Open("", "capture");
  if (!x) return Fail(x.error());
  std::unique_ptr<Conn> c(new Conn());
  c->conn_ = std::move(*x);
  c->randr_ = HasMonitorList(c->dpy());
  return c;
}

Conn::~Conn() = default;

Result<Layout> Conn::layout() {
  if (broken()) return Fail("capture: X connection lost");
  Layout out;
  Window rootRet;
  int x, y;
  unsigned w, h, border, depth;
  ErrorTrap trap(*conn_);
  if (!XGetGeometry(dpy(), root(), &rootRet, &x, &y, &w, &h, &border, &depth)) {
    auto e = trap.Check();
    return Failf("capture: root window geometry: {}", e.value_or("failed"));
  }
  out.root = Rect{{0, 0}, {static_cast<int>(w), static_cast<int>(h)}};

  std::vector<ScreenOutput> outputs;
  if (randr_) outputs = ReadScreenOutputs(dpy(), root());
  if (auto e = trap.Check()) return Failf("capture: monitor list: {}", *e);
  out.monitors = ArrangeDesktop(outputs, out.root).monitors;
  return out;
}

}  // namespace orv::capture::x11
