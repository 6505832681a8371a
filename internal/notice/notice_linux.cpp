// The notice's X11 backend: the bar and the viewer windows on one thread with
// a connection of its own. Other threads only set a pending flag and write a
// byte to a wake pipe, which the thread polls beside the X connection.
//
// The bar is an override-redirect window: always above, never focused, with
// an empty input shape so that clicks reach whatever lies below. The viewer
// windows are ordinary managed windows that ask to stay above and not to take
// the focus; their close button minimises them (or, with no window manager to
// iconify them, unmaps them). Ctrl+Alt+Shift+R, grabbed on the root window,
// shows them all again.
//
// A lost X server ends the thread without ending the process (the x11 module
// marks the connection lost); the Notice makes a new backend at its next
// change.
#include "internal/notice/notice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/log.h"
#include "internal/notice/paint.h"
#include "internal/x11/display.h"

// Last: Xlib's macros clash with names above.
#include <cairo.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace orv::notice {
namespace {

constexpr auto kRedrawEvery = std::chrono::seconds(30);

enum : int { kPendingBar = 1, kPendingSync = 2, kPendingShow = 4 };

// Both ends of a pipe, closed on destruction.
struct WakePipe {
  int r = -1, w = -1;
  WakePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~WakePipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  void Wake() const {
    if (w < 0) return;
    const char b = 1;
    [[maybe_unused]] auto n = write(w, &b, 1);  // a full pipe wakes the thread all the same
  }
  void Drain() const {
    char buf[64];
    while (r >= 0 && read(r, buf, sizeof buf) > 0) {
    }
  }
};

class X11Backend final : public Backend, private Windows {
 public:
  explicit X11Backend(Notice& n) : n_(n) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, r = std::move(ready)](std::stop_token stop) mutable { run(stop, std::move(r)); });
    started.wait();
  }
  ~X11Backend() override {
    thread_.request_stop();
    pipe_.Wake();
    thread_ = {};
  }

  void RefreshBar() override { post(kPendingBar); }
  void SyncPanel(bool show_all) override { post(show_all ? kPendingShow : kPendingSync); }
  bool Alive() const override { return alive_.load(); }

 private:
  struct Win {
    ::Window w = 0;
    bool shown = false;  // mapped once; minimised still counts
  };

  void post(int what) {
    pending_.fetch_or(what);
    pipe_.Wake();
  }

  void run(std::stop_token stop, std::promise<void> ready) {
    if (pipe_.r < 0 || !open()) {
      alive_.store(false);
      ready.set_value();
      return;
    }
    ready.set_value();
    // What was posted before the thread existed, and the whole state for a
    // backend that replaces a lost one.
    pending_.fetch_or(kPendingBar | kPendingSync);
    loop(stop);
    for (auto& [sid, w] : wins_) {
      if (!conn_->lost()) XDestroyWindow(dpy(), w.w);
    }
    wins_.clear();
    by_window_.clear();
    conn_.reset();
    alive_.store(false);
  }

  ::Display* dpy() const { return conn_->get(); }

  bool open() {
    auto c = x11::Connection::Open("", "notice");
    if (!c) {
      log::Oncef("{}; no notice windows", c.error());
      return false;
    }
    conn_ = std::move(*c);
    for (const char* name : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_STATE",
                             "_NET_WM_STATE_ABOVE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK",
                             "_NET_WM_WINDOW_OPACITY", "_NET_WM_USER_TIME", "_GTK_THEME_VARIANT", "_NET_WORKAREA",
                             "_NET_CURRENT_DESKTOP", "_NET_FRAME_EXTENTS", "_NET_SUPPORTING_WM_CHECK",
                             "_NET_WM_STATE_SKIP_TASKBAR"}) {
      atoms_[name] = XInternAtom(dpy(), name, False);
    }
    createBar();
    grabHotKey();
    XFlush(dpy());
    return !conn_->lost();
  }

  ::Atom atom(const char* name) { return atoms_.at(name); }

  // --- the bar ---

  Rect primaryMonitor() {
    const int scr = DefaultScreen(dpy());
    Rect r{0, 0, DisplayWidth(dpy(), scr), DisplayHeight(dpy(), scr)};
    int ev = 0, err = 0;
    if (!XRRQueryExtension(dpy(), &ev, &err)) return r;
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy(), conn_->root(), True, &n);
    if (!mons) return r;
    for (int i = 0; i < n; ++i) {
      if (mons[i].primary || i == 0) {
        r = Rect{mons[i].x, mons[i].y, mons[i].x + mons[i].width, mons[i].y + mons[i].height};
        if (mons[i].primary) break;
      }
    }
    XRRFreeMonitors(mons);
    return r;
  }

  void setCardinal(::Window w, const char* prop, unsigned long value) {
    XChangeProperty(dpy(), w, atom(prop), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }
  void setAtoms(::Window w, const char* prop, std::initializer_list<const char*> values) {
    std::vector<::Atom> a;
    for (const char* v : values) a.push_back(atom(v));
    XChangeProperty(dpy(), w, atom(prop), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(a.data()), static_cast<int>(a.size()));
  }
  void setUtf8(::Window w, ::Atom prop, const std::string& text) {
    XChangeProperty(dpy(), w, prop, atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  }
  void setClass(::Window w, const char* cls) {
    XClassHint hint;
    std::string name = "orv-remote-host", klass = cls;
    hint.res_name = name.data();
    hint.res_class = klass.data();
    XSetClassHint(dpy(), w, &hint);
  }
  void noFocus(::Window w) {
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = False;
    hints.initial_state = NormalState;
    XSetWMHints(dpy(), w, &hints);
    setCardinal(w, "_NET_WM_USER_TIME", 0);
  }

  void createBar() {
    const Rect mon = primaryMonitor();
    x11::ErrorTrap trap(*conn_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xB31F20;
    a.event_mask = ExposureMask | VisibilityChangeMask;
    const ::Window w = XCreateWindow(dpy(), conn_->root(), mon.Left + (mon.Width() - kBarWidth) / 2, mon.Top,
                                     kBarWidth, kBarHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    setClass(w, "OrvRemoteNoticeBar");
    noFocus(w);
    setAtoms(w, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
    setAtoms(w, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"});
    // 225/255 of full opacity, for a compositing manager.
    setCardinal(w, "_NET_WM_WINDOW_OPACITY", 0xE1E1E1E1UL);
    int ev = 0, err = 0;
    if (XFixesQueryExtension(dpy(), &ev, &err)) {
      // Click-through: an empty input region.
      const XserverRegion empty = XFixesCreateRegion(dpy(), nullptr, 0);
      XFixesSetWindowShapeRegion(dpy(), w, ShapeInput, 0, 0, empty);
      XFixesDestroyRegion(dpy(), empty);
    }
    if (auto e = trap.Check()) {
      log::Oncef("notice: the bar could not be made: {}", *e);
      if (!conn_->lost()) XDestroyWindow(dpy(), w);
      return;
    }
    bar_ = w;
  }

  void updateBar() {
    if (!bar_) return;
    bar_text_ = n_.BarText();
    if (bar_text_.empty()) {
      XUnmapWindow(dpy(), bar_);
      bar_mapped_ = false;
      return;
    }
    XMapRaised(dpy(), bar_);
    bar_mapped_ = true;
    paintBarNow();
  }

  void paintBarNow() {
    if (!bar_ || !bar_mapped_) return;
    withCairo(bar_, kBarWidth, kBarHeight, [&](cairo_t* cr) { paintBar(cr, bar_text_); });
  }

  // Draws with Cairo into memory and puts the picture into the window in
  // one request: no flicker, and no Cairo state tied to the connection.
  // Needs a true-colour visual of 24 or 32 bits, as every desktop today has.
  template <typename F>
  void withCairo(::Window w, int width, int height, F&& f) {
    const int scr = DefaultScreen(dpy());
    const int depth = DefaultDepth(dpy(), scr);
    Visual* visual = DefaultVisual(dpy(), scr);
    if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 || visual->blue_mask != 0xFF) {
      log::Oncef("notice: the screen's visual (depth {}) is not drawn on", depth);
      return;
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(s);
    f(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
      XImage* img = XCreateImage(dpy(), visual, depth, ZPixmap, 0,
                                 reinterpret_cast<char*>(cairo_image_surface_get_data(s)), width, height, 32,
                                 cairo_image_surface_get_stride(s));
      if (img) {
        XPutImage(dpy(), w, DefaultGC(dpy(), scr), img, 0, 0, 0, 0, width, height);
        img->data = nullptr;  // Cairo's
        XDestroyImage(img);
      }
    }
    cairo_surface_destroy(s);
  }

  // --- the hot key ---

  unsigned numLockMask() {
    unsigned mask = 0;
    const KeyCode nl = XKeysymToKeycode(dpy(), XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy());
    if (!map) return Mod2Mask;
    for (int m = 0; m < 8 && nl; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == nl) mask = 1u << m;
      }
    }
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
  }

  void grabHotKey() {
    hot_key_ = XKeysymToKeycode(dpy(), XK_r);
    if (!hot_key_) return;
    const unsigned base = ControlMask | Mod1Mask | ShiftMask;
    const unsigned nl = numLockMask();
    x11::ErrorTrap trap(*conn_);
    // The same key whatever the state of Caps Lock and Num Lock.
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), nl, LockMask | nl}) {
      XGrabKey(dpy(), hot_key_, base | extra, conn_->root(), False, GrabModeAsync, GrabModeAsync);
    }
    if (auto e = trap.Check()) log::Oncef("notice: Ctrl+Alt+Shift+R is taken by another program: {}", *e);
  }

  // --- viewer windows ---

  Rect workArea() {
    const int scr = DefaultScreen(dpy());
    Rect screen{0, 0, DisplayWidth(dpy(), scr), DisplayHeight(dpy(), scr)};
    if (screen.Width() <= 0 || screen.Height() <= 0) screen = kFallbackWorkArea;
    long desktop = 0;
    if (auto d = cardinals(conn_->root(), "_NET_CURRENT_DESKTOP"); !d.empty()) desktop = d[0];
    const auto wa = cardinals(conn_->root(), "_NET_WORKAREA");
    if (desktop < 0 || wa.size() < static_cast<size_t>(desktop + 1) * 4) desktop = 0;
    if (wa.size() < 4) return screen;
    const long* r = &wa[static_cast<size_t>(desktop) * 4];
    if (r[2] <= 0 || r[3] <= 0) return screen;
    return Rect{static_cast<int32_t>(r[0]), static_cast<int32_t>(r[1]), static_cast<int32_t>(r[0] + r[2]),
                static_cast<int32_t>(r[1] + r[3])};
  }

  std::vector<long> cardinals(::Window w, const char* prop) {
    std::vector<long> out;
    ::Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy(), w, atom(prop), 0, 1024, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
      const long* v = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }

  bool windowManagerRuns() {
    const auto check = cardinals(conn_->root(), "_NET_SUPPORTING_WM_CHECK");
    if (check.empty() || check[0] == 0) return false;
    x11::ErrorTrap trap(*conn_);
    XWindowAttributes a;
    const bool ok = XGetWindowAttributes(dpy(), static_cast<::Window>(check[0]), &a) != 0;
    return ok && !trap.Check();
  }

  bool Has(const std::string& sid) const override { return wins_.contains(sid); }
  std::vector<std::string> Sids() const override {
    std::vector<std::string> out;
    for (const auto& [sid, w] : wins_) out.push_back(sid);
    return out;
  }

  bool Create(const Viewer& v, int index) override {
    const Rect work = workArea();
    const int outer_w = kViewerWidth + frame_[0] + frame_[1];
    const int outer_h = kViewerHeight + frame_[2] + frame_[3];
    const Point at = placeWindow(index, work, outer_w, outer_h);
    x11::ErrorTrap trap(*conn_);
    XSetWindowAttributes a{};
    a.background_pixel = 0x1B1F27;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask | PropertyChangeMask;
    const ::Window w = XCreateWindow(dpy(), conn_->root(), at.X, at.Y, kViewerWidth, kViewerHeight, 0,
                                     CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
    XSizeHints* size = XAllocSizeHints();
    if (size) {
      size->flags = USPosition | PPosition | PMinSize | PMaxSize;
      size->x = at.X;
      size->y = at.Y;
      size->min_width = size->max_width = kViewerWidth;
      size->min_height = size->max_height = kViewerHeight;
      XSetWMNormalHints(dpy(), w, size);
      XFree(size);
    }
    setClass(w, "OrvRemoteProfileWindow");
    noFocus(w);
    ::Atom del = atom("WM_DELETE_WINDOW");
    XSetWMProtocols(dpy(), w, &del, 1);
    setAtoms(w, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE"});
    setUtf8(w, atom("_GTK_THEME_VARIANT"), "dark");
    if (auto e = trap.Check()) {
      log::Oncef("notice: a viewer window could not be made: {}", *e);
      if (!conn_->lost()) XDestroyWindow(dpy(), w);
      return false;
    }
    wins_[v.SID] = Win{w, false};
    by_window_[w] = v.SID;
    return true;
  }

  void SetTitle(const std::string& sid, const std::string& title) override {
    const ::Window w = wins_.at(sid).w;
    setUtf8(w, atom("_NET_WM_NAME"), title);
    setUtf8(w, XA_WM_NAME, title);
  }

  bool Visible(const std::string& sid) const override { return wins_.at(sid).shown; }

  void Restore(const std::string& sid) override {
    Win& w = wins_.at(sid);
    // Mapping an iconified window asks its window manager to show it again.
    XMapRaised(dpy(), w.w);
    w.shown = true;
  }

  void Redraw(const std::string& sid) override { paintWindow(sid); }

  void Destroy(const std::string& sid) override {
    auto it = wins_.find(sid);
    if (it == wins_.end()) return;
    XDestroyWindow(dpy(), it->second.w);
    by_window_.erase(it->second.w);
    wins_.erase(it);
  }

  void paintWindow(const std::string& sid) {
    auto it = wins_.find(sid);
    if (it == wins_.end()) return;
    const auto v = n_.ViewerFor(sid);
    withCairo(it->second.w, kViewerWidth, kViewerHeight,
              [&](cairo_t* cr) { paintViewer(cr, v ? &*v : nullptr, n_.Now()); });
  }

  void minimise(::Window w) {
    if (windowManagerRuns()) {
      XIconifyWindow(dpy(), w, DefaultScreen(dpy()));
    } else {
      XUnmapWindow(dpy(), w);  // no title bar then either; the hot key maps it again
    }
  }

  // --- the loop ---

  void handle(XEvent& e) {
    if (e.type == KeyPress && e.xkey.keycode == hot_key_) {
      syncWindows(*this, n_.PanelList(), true);
      return;
    }
    if (e.xany.window == bar_ && bar_) {
      if (e.type == Expose && e.xexpose.count == 0) paintBarNow();
      if (e.type == VisibilityNotify && e.xvisibility.state != VisibilityUnobscured && bar_mapped_) {
        XRaiseWindow(dpy(), bar_);
      }
      return;
    }
    auto it = by_window_.find(e.xany.window);
    if (it == by_window_.end()) return;
    const std::string sid = it->second;
    switch (e.type) {
      case Expose:
        if (e.xexpose.count == 0) paintWindow(sid);
        break;
      case ButtonRelease:
        if (e.xbutton.button == Button1) {
          n_.Click(sid, e.xbutton.x, e.xbutton.y);  // may call hooks, which may post back
          paintWindow(sid);
        }
        break;
      case ClientMessage:
        if (e.xclient.message_type == atom("WM_PROTOCOLS") &&
            static_cast<::Atom>(e.xclient.data.l[0]) == atom("WM_DELETE_WINDOW")) {
          minimise(e.xany.window);
        }
        break;
      case PropertyNotify:
        if (e.xproperty.atom == atom("_NET_FRAME_EXTENTS")) {
          const auto f = cardinals(e.xany.window, "_NET_FRAME_EXTENTS");
          if (f.size() == 4) {
            for (int i = 0; i < 4; ++i) frame_[i] = static_cast<int>(std::clamp(f[i], 0L, 200L));
          }
        }
        break;
      default:
        break;
    }
  }

  void loop(std::stop_token stop) {
    auto next_redraw = std::chrono::steady_clock::now() + kRedrawEvery;
    while (!stop.stop_requested() && !conn_->lost()) {
      const int what = pending_.exchange(0);
      if (what & kPendingBar) updateBar();
      if (what & (kPendingSync | kPendingShow)) syncWindows(*this, n_.PanelList(), (what & kPendingShow) != 0);
      while (!conn_->lost() && XPending(dpy()) > 0) {
        XEvent e;
        XNextEvent(dpy(), &e);
        handle(e);
      }
      if (conn_->lost()) break;
      XFlush(dpy());
      if (pending_.load() != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_redraw) {
        // The meta line's elapsed time.
        for (const auto& sid : Sids()) paintWindow(sid);
        next_redraw = now + kRedrawEvery;
        continue;
      }
      pollfd fds[2] = {{ConnectionNumber(dpy()), POLLIN, 0}, {pipe_.r, POLLIN, 0}};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_redraw - now).count() + 1;
      poll(fds, 2, static_cast<int>(wait));
      pipe_.Drain();
    }
  }

  Notice& n_;
  WakePipe pipe_;
  std::atomic<int> pending_{0};
  std::atomic<bool> alive_{true};
  // The rest belongs to the thread.
  std::unique_ptr<x11::Connection> conn_;
  std::map<std::string, ::Atom> atoms_;
  ::Window bar_ = 0;
  bool bar_mapped_ = false;
  std::string bar_text_;
  KeyCode hot_key_ = 0;
  int frame_[4] = {0, 0, 0, 0};  // left, right, top, bottom of the last frame seen
  std::map<std::string, Win> wins_;
  std::map<::Window, std::string> by_window_;
  std::jthread thread_;  // last: stopped before the rest goes
};

}  // namespace

BackendFactory DesktopBackend() {
  return [](Notice& n) -> std::unique_ptr<Backend> { return std::make_unique<X11Backend>(n); };
}

}  // namespace orv::notice
