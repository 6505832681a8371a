#include "internal/capture/x11_linux.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <X11/Xlib.h>

#include "internal/base/log.h"

namespace orv::capture::x11 {
namespace {

// Connections whose errors the capture code handles itself. Error handlers
// are process-wide in Xlib; errors of other connections go to whatever
// handler was installed before ours.
std::mutex regMu;
std::unordered_map<Display*, Conn*>& registry() {
  static auto* m = new std::unordered_map<Display*, Conn*>();
  return *m;
}
XErrorHandler previous = nullptr;
XIOErrorHandler previousIO = nullptr;

int errorHandler(Display* d, XErrorEvent* e) { return onXError(d, e); }

bool ours(Display* d) {
  std::lock_guard lock(regMu);
  return registry().contains(d);
}

// A lost connection of ours is reported by returning; Xlib then calls the
// connection's exit handler below instead of ending the process.
int ioErrorHandler(Display* d) {
  if (ours(d)) return 0;
  if (previousIO) return previousIO(d);
  return 0;
}

void ioExit(Display* d, void* data) { onIOExit(d, data); }

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous = XSetErrorHandler(errorHandler);
    previousIO = XSetIOErrorHandler(ioErrorHandler);
  });
}

}  // namespace

int onXError(Display* d, void* event) {
  auto* e = static_cast<XErrorEvent*>(event);
  {
    std::lock_guard lock(regMu);
    auto it = registry().find(d);
    if (it != registry().end()) {
      Conn* c = it->second;
      if (!c->err_) {
        char text[256] = {0};
        XGetErrorText(d, e->error_code, text, sizeof text);
        c->err_ = std::string(text) + ", request " + std::to_string(e->request_code) + "." +
                  std::to_string(e->minor_code);
      }
      return 0;
    }
  }
  if (previous) return previous(d, e);
  return 0;
}

void onIOExit(Display* d, void* data) {
  // The server went away. Xlib's default would end the process here; we mark
  // the connection broken and let its owner open a new one.
  auto* c = static_cast<Conn*>(data);
  if (!c->broken_.exchange(true)) log::Infof("capture: X connection lost");
}

Result<std::unique_ptr<Conn>> Conn::Open() {
  installHandlers();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Fail("capture: cannot open X display");
  std::unique_ptr<Conn> c(new Conn());
  c->dpy_ = d;
  c->root_ = DefaultRootWindow(d);
  {
    std::lock_guard lock(regMu);
    registry()[d] = c.get();
  }
  XSetIOErrorExitHandler(d, ioExit, c.get());
  c->randr_ = HasMonitorList(d);
  return c;
}

Conn::~Conn() {
  if (dpy_) XCloseDisplay(dpy_);
  std::lock_guard lock(regMu);
  registry().erase(dpy_);
}

void Conn::trap() {
  std::lock_guard lock(regMu);
  err_.reset();
}

std::optional<std::string> Conn::untrap() {
  if (broken()) return std::string("connection lost");
  XSync(dpy_, False);
  if (broken()) return std::string("connection lost");
  std::lock_guard lock(regMu);
  auto e = std::move(err_);
  err_.reset();
  return e;
}

Result<Layout> Conn::layout() {
  if (broken()) return Fail("capture: X connection lost");
  Layout out;
  Window rootRet;
  int x, y;
  unsigned w, h, border, depth;
  trap();
  if (!XGetGeometry(dpy_, root_, &rootRet, &x, &y, &w, &h, &border, &depth)) {
    auto e = untrap();
    return Failf("capture: root window geometry: {}", e.value_or("failed"));
  }
  out.root = Rect{{0, 0}, {static_cast<int>(w), static_cast<int>(h)}};

  std::vector<ScreenOutput> outputs;
  if (randr_) outputs = ReadScreenOutputs(dpy_, root_);
  if (auto e = untrap()) return Failf("capture: monitor list: {}", *e);
  out.monitors = ArrangeDesktop(outputs, out.root).monitors;
  return out;
}

}  // namespace orv::capture::x11
