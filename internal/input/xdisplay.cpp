#include "internal/input/xdisplay.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/log.h"

namespace orv::input {
namespace {

// Our connections, so that errors on them never reach another module's handler.
std::mutex g_ours_mu;
std::vector<Display*>* g_ours = new std::vector<Display*>();

bool isOurs(Display* dpy) {
  std::lock_guard lock(g_ours_mu);
  return std::find(g_ours->begin(), g_ours->end(), dpy) != g_ours->end();
}

XErrorHandler g_previous = nullptr;       // another module's handler, chained to
XIOErrorHandler g_previous_io = nullptr;  // the same for lost connections

int onXError(Display* dpy, XErrorEvent* e) {
  char text[160] = {0};
  XGetErrorText(dpy, e->error_code, text, sizeof text - 1);
  log::Oncef("input: X error {} (request {}.{}): {}", static_cast<int>(e->error_code), static_cast<int>(e->request_code),
             static_cast<int>(e->minor_code), text);
  if (g_previous != nullptr && !isOurs(dpy)) return g_previous(dpy, e);
  return 0;
}

// Xlib's own I/O error handler ends the process. Ours returns, so that Xlib
// goes on to the connection's exit hook: for our connections that marks them
// dead; other connections keep whatever hook their owners gave them.
int onXIOError(Display* dpy) {
  if (g_previous_io != nullptr && !isOurs(dpy)) return g_previous_io(dpy);
  return 0;
}

// Xlib's own handler prints and exits. Replace it, but keep any handler
// another part of the process put in place before us.
void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler current = XSetErrorHandler(nullptr);  // installs Xlib's default
    XErrorHandler xlib_default = XSetErrorHandler(current);
    XErrorHandler before = XSetErrorHandler(onXError);
    g_previous = (before == xlib_default || before == onXError) ? nullptr : before;

    XIOErrorHandler current_io = XSetIOErrorHandler(nullptr);
    XIOErrorHandler xlib_default_io = XSetIOErrorHandler(current_io);
    XIOErrorHandler before_io = XSetIOErrorHandler(onXIOError);
    g_previous_io = (before_io == xlib_default_io || before_io == onXIOError) ? nullptr : before_io;
  });
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::Open(const std::string& name) {
  installErrorHandler();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) return nullptr;
  std::unique_ptr<XDisplay> x(new XDisplay());
  x->dpy_ = d;
  XSetIOErrorExitHandler(d, &XDisplay::onIOError, x.get());
  std::lock_guard lock(g_ours_mu);
  g_ours->push_back(d);
  return x;
}

void XDisplay::onIOError(Display*, void* self) {
  auto* x = static_cast<XDisplay*>(self);
  if (!x->dead_.exchange(true)) log::Infof("input: connection to the X server lost");
}

XDisplay::~XDisplay() {
  if (dpy_ == nullptr) return;
  {
    std::lock_guard lock(g_ours_mu);
    std::erase(*g_ours, dpy_);
  }
  XCloseDisplay(dpy_);
}

}  // namespace orv::input
