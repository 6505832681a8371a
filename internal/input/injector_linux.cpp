// The injector for an X11 desktop.
//
// One connection serves every session; a mutex keeps their requests apart.
// Pointer and keys go through XTest so that they reach applications the way a
// real device's would. Characters that no key of the layout produces are typed
// by giving a spare keycode that character's keysym for the time of the press.
#include "internal/input/injector_x11.h"
#include "internal/input/input.h"
#include "internal/input/keymap.h"
#include "internal/input/shape.h"
#include "internal/input/text.h"
#include "internal/input/wheel.h"
#include "internal/base/log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#ifdef ORV_HAVE_XCURSOR
#include <X11/Xcursor/Xcursor.h>
#endif

#include "internal/input/xdisplay.h"

#undef Status       // Xlib macros that collide with the injector's names
#undef CursorShape

namespace orv::input {

Origin PrimaryOrigin(std::span<const MonitorBox> monitors) {
  for (const MonitorBox& m : monitors) {
    if (m.Primary) return {m.X, m.Y};
  }
  if (!monitors.empty()) return {monitors.front().X, monitors.front().Y};
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Spare keycodes given back to the layout after this long without use. Until
// then a repeated character reuses its key without changing the mapping again.
constexpr auto kSpareKeyHold = std::chrono::milliseconds(1000);
// The most spare keycodes taken for typing at once.
constexpr size_t kMaxSpareKeys = 32;
// Monitors defined by a client (xrandr --setmonitor) change without any
// notification, so the layout is also read again this often.
constexpr auto kOriginRefresh = std::chrono::seconds(2);
// How often a lost or missing X connection is tried again.
constexpr auto kReconnectEvery = std::chrono::seconds(2);

int clampCoord(long long v) { return static_cast<int>(std::clamp<long long>(v, -32768, 32767)); }

// Truncation toward zero of a desktop coordinate; nothing for NaN or infinity.
std::optional<long long> truncCoord(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return static_cast<long long>(std::trunc(std::clamp(v, -1e7, 1e7)));
}

// A picture's identity: its size and pixels (32-bit ARGB each).
template <typename Pixel>
uint64_t pictureHash(unsigned width, unsigned height, const Pixel* pixels) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(width);
  mix(height);
  size_t n = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < n; ++i) mix(static_cast<uint32_t>(pixels[i]));
  return h;
}

// Shapes of cursor pictures that carry no name. Animated theme cursors (the
// busy and loading ones, mostly) show their frames, which have no names, so
// those frames are recognised by comparing them with the theme's pictures.
class ThemePictures {
 public:
  std::optional<std::string> Find(Display* dpy, uint64_t hash) {
#ifdef ORV_HAVE_XCURSOR
    if (!loaded_) load(dpy);
    if (auto it = shapes_.find(hash); it != shapes_.end()) return it->second;
#endif
    return std::nullopt;
  }

 private:
#ifdef ORV_HAVE_XCURSOR
  void load(Display* dpy) {
    loaded_ = true;
    const char* theme = XcursorGetTheme(dpy);
    int size = XcursorGetDefaultSize(dpy);
    for (const std::string& name : KnownCursorNames()) {
      XcursorImages* images = XcursorLibraryLoadImages(name.c_str(), theme, size);
      if (images == nullptr) continue;
      std::string shape = ShapeFromCursorName(name);
      for (int i = 0; i < images->nimage; ++i) {
        const XcursorImage* img = images->images[i];
        shapes_.emplace(pictureHash(img->width, img->height, img->pixels), shape);  // first name wins
      }
      XcursorImagesDestroy(images);
    }
  }
  bool loaded_ = false;
  std::unordered_map<uint64_t, std::string> shapes_;
#endif
};

// The connection and what was learnt about the server on it.
class Conn {
 public:
  static std::unique_ptr<Conn> Open(const std::string& name);
  ~Conn();

  Display* dpy() const { return x_->get(); }
  bool dead() const { return x_->dead(); }

  // Reads pending notifications: monitor changes move the origin, keymap
  // changes make the spare keys be checked again.
  void Poll();
  void ReleaseIdleSpareKeys(Clock::time_point now, bool all);

  bool Move(double x, double y);
  void Button(unsigned button, bool down);
  void Press(int xkeycode, bool down);
  void Tap(int xkeycode);
  void EnsureNumLock();
  void TypeChar(char32_t c);
  CursorPoint Pointer();
  std::string Shape();

 private:
  struct SpareKey {
    ::KeyCode code = 0;
    KeySym sym = NoSymbol;
    Clock::time_point used;
  };

  void computeOrigin();
  void scanSpareKeys();
  void setKeysym(::KeyCode code, KeySym sym);
  bool holds(::KeyCode code, KeySym sym);
  static bool isViewerKey(int xkeycode);

  std::unique_ptr<XDisplay> x_;
  Window root_ = 0;
  bool xtest_ = false;
  bool fixes_ = false;  // XFixes 2 or later: cursor images with names
  bool randr_ = false;  // RandR 1.5 or later: monitors
  int randr_event_ = 0;
  bool xkb_ = false;
  int xkb_event_ = 0;
  int min_keycode_ = 8, max_keycode_ = 255;
  Origin origin_;
  Clock::time_point origin_read_{};
  ThemePictures theme_;
  std::vector<SpareKey> spare_;
  bool keymap_dirty_ = true;
};

std::unique_ptr<Conn> Conn::Open(const std::string& name) {
  auto x = XDisplay::Open(name);
  if (!x) return nullptr;
  std::unique_ptr<Conn> c(new Conn());
  c->x_ = std::move(x);
  Display* d = c->dpy();
  c->root_ = DefaultRootWindow(d);

  int ev = 0, err = 0, major = 0, minor = 0;
  c->xtest_ = XTestQueryExtension(d, &ev, &err, &major, &minor) != 0;
  if (!c->xtest_) log::Oncef("input: the X server has no XTEST extension; viewer input is dropped");
  if (XFixesQueryExtension(d, &ev, &err) && XFixesQueryVersion(d, &major, &minor)) c->fixes_ = major >= 2;
  if (XRRQueryExtension(d, &c->randr_event_, &err) && XRRQueryVersion(d, &major, &minor)) {
    c->randr_ = major > 1 || (major == 1 && minor >= 5);
    if (c->randr_) {
      XRRSelectInput(d, c->root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
  }
  int opcode = 0, xkb_err = 0;
  major = XkbMajorVersion, minor = XkbMinorVersion;
  c->xkb_ = XkbQueryExtension(d, &opcode, &c->xkb_event_, &xkb_err, &major, &minor) != 0;
  XDisplayKeycodes(d, &c->min_keycode_, &c->max_keycode_);
  c->computeOrigin();
  return c;
}

Conn::~Conn() {
  if (x_ && !dead()) ReleaseIdleSpareKeys(Clock::now(), true);
}

void Conn::computeOrigin() {
  std::vector<MonitorBox> boxes;
  if (randr_) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(dpy(), root_, True, &n);
    for (int i = 0; m != nullptr && i < n; ++i) {
      boxes.push_back({m[i].x, m[i].y, m[i].width, m[i].height, m[i].primary != 0});
    }
    if (m != nullptr) XRRFreeMonitors(m);
  }
  origin_read_ = Clock::now();
  Origin o = PrimaryOrigin(boxes);
  if (o != origin_) log::Infof("input: desktop origin at {},{} of the X screen", o.X, o.Y);
  origin_ = o;
}

void Conn::Poll() {
  bool monitors_changed = false;
  while (!dead() && XPending(dpy()) > 0) {
    XEvent ev;
    XNextEvent(dpy(), &ev);
    if (randr_ && (ev.type == randr_event_ + RRScreenChangeNotify || ev.type == randr_event_ + RRNotify)) {
      XRRUpdateConfiguration(&ev);
      monitors_changed = true;
    } else if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      keymap_dirty_ = true;
    } else if (xkb_ && ev.type == xkb_event_) {
      keymap_dirty_ = true;
    }
  }
  if (dead()) return;
  auto now = Clock::now();
  if (monitors_changed || now - origin_read_ >= kOriginRefresh) computeOrigin();
}

bool Conn::Move(double x, double y) {
  auto tx = truncCoord(x), ty = truncCoord(y);
  if (!tx || !ty) return false;
  int sx = clampCoord(*tx + origin_.X), sy = clampCoord(*ty + origin_.Y);
  if (xtest_) {
    XTestFakeMotionEvent(dpy(), DefaultScreen(dpy()), sx, sy, CurrentTime);
  } else {
    XWarpPointer(dpy(), None, root_, 0, 0, 0, 0, sx, sy);
  }
  return true;
}

void Conn::Button(unsigned button, bool down) {
  if (xtest_) XTestFakeButtonEvent(dpy(), button, down ? True : False, CurrentTime);
}

void Conn::Press(int xkeycode, bool down) {
  if (!xtest_ || xkeycode < min_keycode_ || xkeycode > max_keycode_) return;
  XTestFakeKeyEvent(dpy(), static_cast<unsigned>(xkeycode), down ? True : False, CurrentTime);
}

void Conn::Tap(int xkeycode) {
  Press(xkeycode, true);
  Press(xkeycode, false);
}

void Conn::EnsureNumLock() {
  if (!xkb_ || !xtest_) return;
  XkbStateRec st{};
  if (XkbGetState(dpy(), XkbUseCoreKbd, &st) != Success) return;
  unsigned mask = XkbKeysymToModifiers(dpy(), XK_Num_Lock);
  if (mask == 0) mask = Mod2Mask;
  if ((st.locked_mods & mask) != 0) return;
  Tap(kLinuxKeyNumLock + 8);
  XSync(dpy(), False);  // the lock is on before the numpad key arrives
}

// The keycodes without any keysym are free for typing. Keys this injector
// gave a keysym stay its own while they still carry that keysym.
void Conn::scanSpareKeys() {
  keymap_dirty_ = false;
  int count = max_keycode_ - min_keycode_ + 1;
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy(), static_cast<::KeyCode>(min_keycode_), count, &per);
  if (map == nullptr) {
    spare_.clear();
    return;
  }
  auto symsOf = [&](int code) { return std::span<const KeySym>(map + (code - min_keycode_) * per, per); };
  auto isFree = [&](int code) {
    auto syms = symsOf(code);
    return std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == NoSymbol; });
  };
  std::vector<SpareKey> kept;
  for (const SpareKey& k : spare_) {
    if (k.code < min_keycode_ || k.code > max_keycode_) continue;
    auto syms = symsOf(k.code);
    if (isFree(k.code)) {
      kept.push_back({k.code, NoSymbol, k.used});
    } else if (k.sym != NoSymbol && syms[0] == k.sym) {
      kept.push_back(k);
    }
  }
  // Highest keycodes first: they are the least likely to be physical keys.
  // Keys a viewer can press by name (F13 to F24 often have no keysym) are
  // never borrowed.
  for (int code = max_keycode_; code >= min_keycode_ && kept.size() < kMaxSpareKeys; --code) {
    bool known = std::any_of(kept.begin(), kept.end(), [&](const SpareKey& k) { return k.code == code; });
    if (!known && !isViewerKey(code) && isFree(code)) kept.push_back({static_cast<::KeyCode>(code), NoSymbol, {}});
  }
  XFree(map);
  spare_ = std::move(kept);
}

bool Conn::isViewerKey(int xkeycode) {
  static const auto* keys = [] {
    auto* set = new std::vector<bool>(256, false);
    for (const KeyRow& r : KeyTable()) {
      int k = LinuxKeyFromScan(r.Key) + 8;
      if (k < 256) (*set)[k] = true;
    }
    (*set)[kLinuxKeyPause + 8] = true;
    return set;
  }();
  return xkeycode >= 0 && xkeycode < 256 && (*keys)[xkeycode];
}

void Conn::setKeysym(::KeyCode code, KeySym sym) {
  KeySym syms[2] = {sym, sym};  // the same with or without Shift
  XChangeKeyboardMapping(dpy(), code, 2, syms, 1);
}

// Whether the server maps `code` to exactly `sym` (NoSymbol: to nothing).
bool Conn::holds(::KeyCode code, KeySym sym) {
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy(), code, 1, &per);
  if (syms == nullptr) return false;
  bool ok = per > 0 && syms[0] == sym;
  for (int i = 1; ok && i < per; ++i) ok = syms[i] == sym || syms[i] == NoSymbol;
  XFree(syms);
  return ok;
}

void Conn::TypeChar(char32_t c) {
  if (!xtest_) return;
  KeySym sym = KeysymForChar(c);
  // The server's mapping is checked before each press: a new layout (or
  // another program) may have taken the key back since we set it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (keymap_dirty_) scanSpareKeys();
    if (spare_.empty()) {
      log::Oncef("input: no spare keycode to type text with");
      return;
    }
    auto it = std::find_if(spare_.begin(), spare_.end(), [&](const SpareKey& k) { return k.sym == sym; });
    if (it == spare_.end()) {
      it = std::min_element(spare_.begin(), spare_.end(), [](const SpareKey& a, const SpareKey& b) {
        if ((a.sym == NoSymbol) != (b.sym == NoSymbol)) return a.sym == NoSymbol;
        return a.used < b.used;
      });
      if (!holds(it->code, it->sym)) {
        keymap_dirty_ = true;
        continue;
      }
      setKeysym(it->code, sym);
      it->sym = sym;
      XSync(dpy(), False);  // the server has the keysym before the key goes down
    } else if (!holds(it->code, sym)) {
      keymap_dirty_ = true;
      continue;
    }
    it->used = Clock::now();
    Tap(it->code);
    XFlush(dpy());
    return;
  }
}

void Conn::ReleaseIdleSpareKeys(Clock::time_point now, bool all) {
  bool changed = false;
  for (SpareKey& k : spare_) {
    if (k.sym == NoSymbol || (!all && now - k.used < kSpareKeyHold)) continue;
    setKeysym(k.code, NoSymbol);
    k.sym = NoSymbol;
    changed = true;
  }
  if (changed) XSync(dpy(), False);
}

CursorPoint Conn::Pointer() {
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy(), root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask) || dead()) return {};
  return {rx - origin_.X, ry - origin_.Y, true};
}

std::string Conn::Shape() {
  if (!fixes_) return "";
  XFixesCursorImage* img = XFixesGetCursorImage(dpy());
  if (img == nullptr) return "";
  bool visible = false;
  size_t n = static_cast<size_t>(img->width) * img->height;
  for (size_t i = 0; i < n && !visible; ++i) visible = ((img->pixels[i] >> 24) & 0xFF) != 0;
  std::string shape;
  if (!visible) {
    shape = "hidden";
  } else if (img->name != nullptr && img->name[0] != '\0') {
    shape = ShapeFromCursorName(img->name);
  } else {
    auto known = theme_.Find(dpy(), pictureHash(img->width, img->height, img->pixels));
    shape = known ? *known : "other";
  }
  XFree(img);
  return shape;
}

class X11Injector final : public Injector {
 public:
  explicit X11Injector(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(mu_);
    connect();
  }

  ~X11Injector() override {
    std::lock_guard lock(mu_);
    conn_.reset();
  }

  Status CtrlAltDel() override { return Fail("SendSAS unavailable"); }

  CursorPoint CursorPos() override {
    std::lock_guard lock(mu_);
    Conn* c = ready();
    return c != nullptr ? c->Pointer() : CursorPoint{};
  }

  std::string CursorShape() override {
    std::lock_guard lock(mu_);
    Conn* c = ready();
    return c != nullptr ? c->Shape() : "";
  }

  void Key(const std::string& code, bool down) override {
    int linux_key = LinuxKeyForCode(code);
    if (linux_key == 0) return;
    std::lock_guard lock(mu_);
    Conn* c = ready();
    if (c == nullptr) return;
    if (down && IsNumpadKey(code)) c->EnsureNumLock();
    c->Press(linux_key + 8, down);
    XFlush(c->dpy());
  }

  void MouseButton(int button, bool down, double x, double y) override {
    std::lock_guard lock(mu_);
    Conn* c = ready();
    if (c == nullptr) return;
    c->Move(x, y);  // a point that is no number leaves the pointer where it is
    if (button >= 0 && button <= 2) {
      static constexpr unsigned kButtons[3] = {1, 2, 3};  // left, middle, right
      c->Button(kButtons[button], down);
    }
    XFlush(c->dpy());
  }

  void MouseMove(double x, double y) override {
    std::lock_guard lock(mu_);
    Conn* c = ready();
    if (c == nullptr) return;
    c->Move(x, y);
    XFlush(c->dpy());
  }

  void Text(const std::string& text) override {
    for (const TextStep& step : TextSteps(text)) {
      // One character at a time, so other sessions' input is not held up by
      // a long text.
      std::lock_guard lock(mu_);
      Conn* c = ready();
      if (c == nullptr) return;
      switch (step.K) {
        case TextStep::kEnter:
          c->Tap(kLinuxKeyEnter + 8);
          XFlush(c->dpy());
          break;
        case TextStep::kTab:
          c->Tap(kLinuxKeyTab + 8);
          XFlush(c->dpy());
          break;
        case TextStep::kChar:
          c->TypeChar(step.C);
          break;
      }
    }
  }

  void Wheel(double dx, double dy, double x, double y) override {
    std::lock_guard lock(mu_);
    Conn* c = ready();
    if (c == nullptr) return;
    c->Move(x, y);
    // Vertical first; X wheel buttons: 4 up, 5 down, 6 left, 7 right.
    int v = vertical_.Add(dy);
    for (int i = 0; i < std::abs(v); ++i) clickButton(*c, v > 0 ? 5 : 4);
    int h = horizontal_.Add(dx);
    for (int i = 0; i < std::abs(h); ++i) clickButton(*c, h > 0 ? 7 : 6);
    XFlush(c->dpy());
  }

 private:
  static void clickButton(Conn& c, unsigned b) {
    c.Button(b, true);
    c.Button(b, false);
  }

  void connect() {
    last_attempt_ = Clock::now();
    conn_ = Conn::Open(name_);
    if (!conn_) {
      log::Oncef("input: cannot open X display \"{}\"; input is dropped until it can",
                 name_.empty() ? "$DISPLAY" : name_);
    }
  }

  // The live connection, after reading what the server told us; null while
  // there is none.
  Conn* ready() {
    if (conn_ && conn_->dead()) conn_.reset();
    if (!conn_) {
      if (Clock::now() - last_attempt_ < kReconnectEvery) return nullptr;
      connect();
      if (!conn_) return nullptr;
    }
    conn_->Poll();
    conn_->ReleaseIdleSpareKeys(Clock::now(), false);
    if (conn_->dead()) {
      conn_.reset();
      return nullptr;
    }
    return conn_.get();
  }

  std::mutex mu_;
  std::string name_;
  std::unique_ptr<Conn> conn_;
  Clock::time_point last_attempt_{};
  WheelAxis vertical_;
  WheelAxis horizontal_;
};

}  // namespace

std::shared_ptr<Injector> NewX11(std::string display_name) {
  return std::make_shared<X11Injector>(std::move(display_name));
}

std::shared_ptr<Injector> New() { return NewX11(""); }

}  // namespace orv::input
