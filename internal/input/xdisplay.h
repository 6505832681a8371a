// X display connections for the input module: opened with an error handler
// that logs instead of ending the process, and with an I/O error hook that
// marks the connection dead instead of exiting.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace orv::input {

class XDisplay {
 public:
  // `name` empty: the DISPLAY of the process. Null when it cannot be opened.
  static std::unique_ptr<XDisplay> Open(const std::string& name);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return dpy_; }
  // True once the connection to the server was lost; every later call on it
  // returns at once without effect.
  bool dead() const { return dead_.load(); }

 private:
  XDisplay() = default;
  static void onIOError(Display* dpy, void* self);

  Display* dpy_ = nullptr;
  std::atomic<bool> dead_{false};
};

}  // namespace orv::input
