// The injector for an X11 desktop.
//
// One connection serves every session; a mutex keeps their requests apart.
// Pointer and keys go through XTest so that they reach applications the way a
// real device's would.
//
// Text: a character that a key of the current layout types is typed on that
// key, with Shift or the third-level key held as needed and with Caps Lock and
// Num Lock taken into account, exactly as applications will look the key up.
// Only characters the layout lacks borrow a spare keycode, which is given
// their keysym; a borrowed keycode is given another character only once the
// server has processed what was typed with it and a short hold has passed,
// because applications look keys up when they read the events, not when the
// events were sent.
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
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <span>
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

#include "internal/capture/desktop_layout.h"
#include "internal/x11/display.h"

#undef Status       // Xlib macros that collide with the injector's names
#undef CursorShape

namespace orv::input {

namespace {

using Clock = std::chrono::steady_clock;

// Spare keycodes given back to the layout after this long without use. Until
// then a repeated character reuses its key without changing the mapping again.
constexpr auto kSpareKeyHold = std::chrono::milliseconds(1000);
// A spare keycode keeps the character it typed at least this long after the
// server has processed the key press. Applications look a key up when they
// read its event, which may be well after it was sent; a key given a new
// character before that would be read as the new one.
constexpr auto kRemapHold = std::chrono::milliseconds(300);
// Text is paced, so that an application reading keys a little slower than
// they come does not fall further and further behind: 4 ms after each
// character, 12 ms after each line break.
constexpr auto kCharPace = std::chrono::milliseconds(4);
constexpr auto kEnterPace = std::chrono::milliseconds(12);
// The most spare keycodes taken for typing at once.
constexpr size_t kMaxSpareKeys = 64;
// Monitors defined by a client (xrandr --setmonitor) change without any
// notification, so the layout is also read again this often.
constexpr auto kOriginRefresh = std::chrono::seconds(2);
// How often a lost or missing X connection is tried again.
constexpr auto kReconnectEvery = std::chrono::seconds(2);

int ClampCoord(long long v) { return static_cast<int>(std::clamp<long long>(v, -32768, 32767)); }

// Truncation toward zero of a desktop coordinate; nothing for NaN or infinity.
std::optional<long long> TruncCoord(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return static_cast<long long>(std::trunc(std::clamp(v, -1e7, 1e7)));
}

// A picture's identity: its size and pixels (32-bit ARGB each).
template <typename Pixel>
uint64_t PictureHash(unsigned width, unsigned height, const Pixel* pixels) {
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
        shapes_.emplace(PictureHash(img->width, img->height, img->pixels), shape);  // first name wins
      }
      XcursorImagesDestroy(images);
    }
  }
  bool loaded_ = false;
  std::unordered_map<uint64_t, std::string> shapes_;
#endif
};

struct Origin {
  int X = 0, Y = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// The connection and what was learnt about the server on it.
class Conn {
 public:
  static std::unique_ptr<Conn> Open(const std::string& name);
  ~Conn();

  Display* dpy() const { return x_->get(); }
  bool dead() const { return x_->lost(); }

  // Reads pending notifications: monitor changes move the origin, keymap
  // changes make the keyboard be read again.
  void Poll();
  void ReleaseIdleSpareKeys(Clock::time_point now, bool all);

  bool Move(double x, double y);
  void Button(unsigned button, bool down);
  void Press(int xkeycode, bool down);
  void Tap(int xkeycode);
  void EnsureNumLock();
  // Types one character. When the only way is a spare key that must keep
  // its present character a little longer, nothing is typed and the time to
  // try again is returned.
  std::optional<Clock::time_point> TypeChar(char32_t c);
  CursorPoint Pointer();
  std::string Shape();

 private:
  struct SpareKey {
    ::KeyCode code = 0;
    KeySym sym = NoSymbol;  // the first keysym this injector gave it; NoSymbol: given back
    Clock::time_point used;  // when the server had processed its last press
  };
  // A key and the modifiers to hold while it is pressed.
  struct Stroke {
    ::KeyCode code = 0;
    unsigned mods = 0;    // Shift and the third-level modifier, as needed
    bool unlock = false;  // Caps Lock is lifted for the press
  };
  struct KeyboardState {
    unsigned mods = 0;  // the modifiers applications see in key events
    int group = 0;
  };

  void ComputeOrigin();
  void RefreshKeyboard();
  void ScanSpareKeys();
  void SetKeysym(::KeyCode code, KeySym sym);
  KeyboardState ReadKeyboardState();
  KeySym TypedBy(int code, unsigned mods, int group) const;
  std::optional<Stroke> FindStroke(KeySym sym, KeyboardState st, int only_code) const;
  void strike(const Stroke& s);
  SpareKey* FindSpareKey(int code);
  static bool IsViewerKey(int xkeycode);

  std::unique_ptr<x11::Connection> x_;
  Window root_ = 0;
  bool xtest_ = false;
  bool fixes_ = false;  // XFixes 2 or later: cursor images with names
  int fixes_event_ = 0;
  // The shape named from the last cursor image; read again only after the
  // server said the cursor changed (the cursor loop asks 30 times a second).
  std::optional<std::string> shape_;
  bool randr_ = false;  // RandR 1.5 or later: monitors
  int randr_event_ = 0;
  bool xkb_ = false;
  int xkb_event_ = 0;
  int min_keycode_ = 8, max_keycode_ = 255;
  Origin origin_;
  Clock::time_point origin_read_{};
  ThemePictures theme_;
  // The server's keyboard as XKB describes it: key types and keysyms, read
  // again after every keymap change.
  XkbDescPtr kb_ = nullptr;
  int shift_key_ = 0;
  int level3_key_ = 0;
  unsigned level3_mask_ = 0;
  std::vector<SpareKey> spare_;
  bool keymap_dirty_ = true;
};

std::unique_ptr<Conn> Conn::Open(const std::string& name) {
  auto x = x11::Connection::Open(name, "input");
  if (!x) return nullptr;
  std::unique_ptr<Conn> c(new Conn());
  c->x_ = std::move(*x);
  Display* d = c->dpy();
  c->root_ = DefaultRootWindow(d);

  int ev = 0, err = 0, major = 0, minor = 0;
  c->xtest_ = XTestQueryExtension(d, &ev, &err, &major, &minor) != 0;
  if (!c->xtest_) log::Oncef("input: the X server has no XTEST extension; viewer input is dropped");
  if (XFixesQueryExtension(d, &ev, &err) && XFixesQueryVersion(d, &major, &minor)) c->fixes_ = major >= 2;
  if (c->fixes_) {
    c->fixes_event_ = ev;
    XFixesSelectCursorInput(d, c->root_, XFixesDisplayCursorNotifyMask);
  }
  c->randr_ = capture::HasMonitorList(d);
  if (c->randr_ && XRRQueryExtension(d, &c->randr_event_, &err)) {
    XRRSelectInput(d, c->root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  int opcode = 0, xkb_err = 0;
  major = XkbMajorVersion, minor = XkbMinorVersion;
  c->xkb_ = XkbQueryExtension(d, &opcode, &c->xkb_event_, &xkb_err, &major, &minor) != 0;
  if (c->xkb_) {
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                    XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
  } else {
    log::Oncef("input: the X server has no XKEYBOARD extension; text is not typed");
  }
  XDisplayKeycodes(d, &c->min_keycode_, &c->max_keycode_);
  c->ComputeOrigin();
  return c;
}

Conn::~Conn() {
  if (x_ && !dead()) ReleaseIdleSpareKeys(Clock::now(), true);
  if (kb_ != nullptr) XkbFreeKeyboard(kb_, 0, True);
}

void Conn::ComputeOrigin() {
  capture::DesktopLayout layout = capture::ReadDesktopLayout(dpy(), root_, randr_);
  origin_read_ = Clock::now();
  Origin o{layout.origin.x, layout.origin.y};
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
    } else if (fixes_ && ev.type == fixes_event_ + XFixesCursorNotify) {
      shape_.reset();
    }
  }
  if (dead()) return;
  auto now = Clock::now();
  if (monitors_changed || now - origin_read_ >= kOriginRefresh) ComputeOrigin();
}

bool Conn::Move(double x, double y) {
  auto tx = TruncCoord(x), ty = TruncCoord(y);
  if (!tx || !ty) return false;
  int sx = ClampCoord(*tx + origin_.X), sy = ClampCoord(*ty + origin_.Y);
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

void Conn::RefreshKeyboard() {
  keymap_dirty_ = false;
  if (kb_ != nullptr) XkbFreeKeyboard(kb_, 0, True);
  kb_ = nullptr;
  if (!xkb_) return;
  kb_ = XkbGetMap(dpy(), XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  shift_key_ = XKeysymToKeycode(dpy(), XK_Shift_L);
  if (shift_key_ == 0) shift_key_ = XKeysymToKeycode(dpy(), XK_Shift_R);
  level3_key_ = XKeysymToKeycode(dpy(), XK_ISO_Level3_Shift);
  level3_mask_ = level3_key_ != 0 ? XkbKeysymToModifiers(dpy(), XK_ISO_Level3_Shift) : 0;
  if (level3_mask_ == 0) level3_key_ = 0;
  ScanSpareKeys();
}

// The keycodes without any keysym are free for typing. Keys this injector
// gave a keysym stay its own while they still carry that keysym.
void Conn::ScanSpareKeys() {
  auto syms_of = [&](int code) -> std::span<const KeySym> {
    if (kb_ == nullptr || code < kb_->min_key_code || code > kb_->max_key_code) return {};
    return {XkbKeySymsPtr(kb_, code), static_cast<size_t>(XkbKeyNumSyms(kb_, code))};
  };
  auto is_free = [&](int code) {
    auto syms = syms_of(code);
    return std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == NoSymbol; });
  };
  std::vector<SpareKey> kept;
  for (const SpareKey& k : spare_) {
    if (k.code < min_keycode_ || k.code > max_keycode_) continue;
    auto syms = syms_of(k.code);
    if (is_free(k.code)) {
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
    if (!known && !IsViewerKey(code) && is_free(code)) kept.push_back({static_cast<::KeyCode>(code), NoSymbol, {}});
  }
  spare_ = std::move(kept);
}

bool Conn::IsViewerKey(int xkeycode) {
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

Conn::SpareKey* Conn::FindSpareKey(int code) {
  auto it = std::find_if(spare_.begin(), spare_.end(), [&](const SpareKey& k) { return k.code == code; });
  return it == spare_.end() ? nullptr : &*it;
}

// A character with a case gets both: lower case first and upper case with
// Shift, the way letters are laid out, so that the server gives the key the
// alphabetic key type and Caps Lock is handled as on a letter key.
void Conn::SetKeysym(::KeyCode code, KeySym sym) {
  KeySym lower = sym, upper = sym;
  if (sym != NoSymbol) XConvertCase(sym, &lower, &upper);
  KeySym syms[2] = {sym, NoSymbol};
  if (lower != upper) syms[0] = lower, syms[1] = upper;
  XChangeKeyboardMapping(dpy(), code, 2, syms, 1);
  keymap_dirty_ = true;
}

Conn::KeyboardState Conn::ReadKeyboardState() {
  XkbStateRec st{};
  if (!xkb_ || XkbGetState(dpy(), XkbUseCoreKbd, &st) != Success) return {};
  // Key events carry the effective modifiers (the lookup modifiers of the
  // state leave the locks out).
  return {st.mods, st.group};
}

// The keysym an application gets from XLookupString for `code` pressed with
// `mods` in `group`.
KeySym Conn::TypedBy(int code, unsigned mods, int group) const {
  unsigned consumed = 0;
  KeySym ks = NoSymbol;
  if (!XkbTranslateKeyCode(kb_, static_cast<::KeyCode>(code), XkbBuildCoreState(mods, group), &consumed, &ks)) {
    return NoSymbol;
  }
  // Caps Lock that the key's type leaves unused still turns the keysym into
  // upper case there.
  if ((mods & ~consumed & LockMask) != 0) {
    KeySym lower = ks, upper = ks;
    XConvertCase(ks, &lower, &upper);
    ks = upper;
  }
  return ks;
}

// A key of the current layout that types `sym` in the present keyboard
// state (Caps Lock and Num Lock included), with Shift or the third level if
// needed. `only_code` other than 0 restricts the search to that key.
std::optional<Conn::Stroke> Conn::FindStroke(KeySym sym, KeyboardState st, int only_code) const {
  if (kb_ == nullptr || sym == NoSymbol) return std::nullopt;
  std::vector<unsigned> extras = {0};
  if (shift_key_ != 0) extras.push_back(ShiftMask);
  if (level3_key_ != 0) {
    extras.push_back(level3_mask_);
    if (shift_key_ != 0) extras.push_back(ShiftMask | level3_mask_);
  }
  int lo = only_code != 0 ? only_code : kb_->min_key_code;
  int hi = only_code != 0 ? only_code : kb_->max_key_code;
  for (unsigned extra : extras) {
    for (int code = lo; code <= hi; ++code) {
      if (code == shift_key_ || code == level3_key_) continue;
      if (TypedBy(code, st.mods | extra, st.group) == sym) {
        return Stroke{static_cast<::KeyCode>(code), extra & ~st.mods, false};
      }
    }
  }
  return std::nullopt;
}

void Conn::strike(const Stroke& s) {
  if (s.unlock) XkbLockModifiers(dpy(), XkbUseCoreKbd, LockMask, 0);
  if ((s.mods & ShiftMask) != 0) Press(shift_key_, true);
  if (level3_mask_ != 0 && (s.mods & level3_mask_) != 0) Press(level3_key_, true);
  Tap(s.code);
  if (level3_mask_ != 0 && (s.mods & level3_mask_) != 0) Press(level3_key_, false);
  if ((s.mods & ShiftMask) != 0) Press(shift_key_, false);
  if (s.unlock) XkbLockModifiers(dpy(), XkbUseCoreKbd, LockMask, LockMask);
}

std::optional<Clock::time_point> Conn::TypeChar(char32_t c) {
  if (!xtest_ || !xkb_) return std::nullopt;
  KeySym sym = KeysymForChar(c);
  if (keymap_dirty_ || kb_ == nullptr) RefreshKeyboard();
  if (kb_ == nullptr) return std::nullopt;

  // A key of the layout types the character: no keymap change at all.
  KeyboardState st = ReadKeyboardState();
  if (auto s = FindStroke(sym, st, 0)) {
    strike(*s);
    if (SpareKey* k = FindSpareKey(s->code)) {
      XSync(dpy(), False);
      k->used = Clock::now();
    } else {
      XFlush(dpy());
    }
    return std::nullopt;
  }

  // Otherwise the spare key unused for longest gets the character, once
  // what it typed last has had time to be read.
  if (spare_.empty()) {
    log::Oncef("input: no spare keycode to type text with");
    return std::nullopt;
  }
  auto lru = std::min_element(spare_.begin(), spare_.end(),
                              [](const SpareKey& a, const SpareKey& b) { return a.used < b.used; });
  if (lru->used != Clock::time_point{} && Clock::now() - lru->used < kRemapHold) return lru->used + kRemapHold;
  const ::KeyCode code = lru->code;
  KeySym lower = sym, upper = sym;
  XConvertCase(sym, &lower, &upper);
  std::optional<std::string> refused;
  {
    x11::ErrorTrap trap(*x_);
    SetKeysym(code, sym);
    lru->sym = lower != upper ? lower : sym;  // what the key's first keysym now is
    lru->used = Clock::now();                 // the key is taken even if typing it fails below
    refused = trap.Check();                   // the server has the keysyms before the key goes down
  }
  if (refused && !dead()) {
    log::Oncef("input: spare key {} refused U+{:04X}: {}", static_cast<int>(code), static_cast<uint32_t>(c), *refused);
    return std::nullopt;
  }
  Poll();
  if (dead()) return std::nullopt;
  RefreshKeyboard();
  st = ReadKeyboardState();
  auto s = FindStroke(sym, st, code);
  if (!s && (st.mods & LockMask) != 0) {
    // Caps Lock would change the character whatever is held with it.
    st.mods &= ~LockMask;
    s = FindStroke(sym, st, code);
    if (s) s->unlock = true;
  }
  if (!s) {
    log::Oncef("input: cannot type U+{:04X} with the present keyboard state", static_cast<uint32_t>(c));
    return std::nullopt;
  }
  strike(*s);
  XSync(dpy(), False);
  if (SpareKey* k = FindSpareKey(code)) k->used = Clock::now();
  return std::nullopt;
}

void Conn::ReleaseIdleSpareKeys(Clock::time_point now, bool all) {
  bool changed = false;
  for (SpareKey& k : spare_) {
    if (k.sym == NoSymbol || (!all && now - k.used < kSpareKeyHold)) continue;
    SetKeysym(k.code, NoSymbol);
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
  if (shape_) return *shape_;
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
    auto known = theme_.Find(dpy(), PictureHash(img->width, img->height, img->pixels));
    shape = known ? *known : "other";
  }
  XFree(img);
  shape_ = shape;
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

  void Key(const std::string& code, bool down) override { KeyFor(0, code, down); }

  void KeyFor(Owner owner, const std::string& code, bool down) override {
    int linux_key = LinuxKeyForCode(code);
    if (linux_key == 0) return;
    std::lock_guard lock(mu_);
    if (owner != 0) remember(keys_held_, owner, linux_key + 8, down);
    Conn* c = ready();
    if (c == nullptr) return;
    if (down && IsNumpadKey(code)) c->EnsureNumLock();
    c->Press(linux_key + 8, down);
    XFlush(c->dpy());
  }

  void MouseButton(int button, bool down, double x, double y) override { MouseButtonFor(0, button, down, x, y); }

  void MouseButtonFor(Owner owner, int button, bool down, double x, double y) override {
    std::lock_guard lock(mu_);
    bool known = button >= 0 && button <= 2;
    static constexpr unsigned kButtons[3] = {1, 2, 3};  // left, middle, right
    if (owner != 0 && known) remember(buttons_held_, owner, static_cast<int>(kButtons[button]), down);
    Conn* c = ready();
    if (c == nullptr) return;
    c->Move(x, y);  // a point that is no number leaves the pointer where it is
    if (known) c->Button(kButtons[button], down);
    XFlush(c->dpy());
  }

  void ReleaseAll(Owner owner) override {
    if (owner == 0) return;
    std::lock_guard lock(mu_);
    std::set<int> keys = forget(keys_held_, owner);
    std::set<int> buttons = forget(buttons_held_, owner);
    Conn* c = ready();
    if (c == nullptr) return;
    for (int b : buttons) c->Button(static_cast<unsigned>(b), false);
    for (int k : keys) c->Press(k, false);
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
      // a long text; nor while a character waits for a spare key.
      for (;;) {
        std::optional<Clock::time_point> wait;
        {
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
              wait = c->TypeChar(step.C);
              break;
          }
        }
        if (!wait) break;
        std::this_thread::sleep_until(*wait);
      }
      std::this_thread::sleep_for(step.K == TextStep::kEnter ? kEnterPace : kCharPace);
    }
  }

  void Wheel(double dx, double dy, double x, double y) override {
    std::lock_guard lock(mu_);
    Conn* c = ready();
    if (c == nullptr) return;
    c->Move(x, y);
    // Vertical first; X wheel buttons: 4 up, 5 down, 6 left, 7 right.
    int v = vertical_.Add(dy);
    for (int i = 0; i < std::abs(v); ++i) ClickButton(*c, v > 0 ? 5 : 4);
    int h = horizontal_.Add(dx);
    for (int i = 0; i < std::abs(h); ++i) ClickButton(*c, h > 0 ? 7 : 6);
    XFlush(c->dpy());
  }

 private:
  static void ClickButton(Conn& c, unsigned b) {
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

  using Held = std::map<Owner, std::set<int>>;

  // Notes that `owner` holds `what` down or let it go.
  static void remember(Held& held, Owner owner, int what, bool down) {
    if (down) {
      held[owner].insert(what);
      return;
    }
    auto it = held.find(owner);
    if (it == held.end()) return;
    it->second.erase(what);
    if (it->second.empty()) held.erase(it);
  }

  // What only `owner` holds; the owner is forgotten.
  static std::set<int> forget(Held& held, Owner owner) {
    auto it = held.find(owner);
    if (it == held.end()) return {};
    std::set<int> mine = std::move(it->second);
    held.erase(it);
    for (const auto& [other, theirs] : held) {
      for (int w : theirs) mine.erase(w);
    }
    return mine;
  }

  std::mutex mu_;
  std::string name_;
  Held keys_held_;     // X keycodes each owner holds down
  Held buttons_held_;  // X buttons each owner holds down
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

// X11 has one desktop per display, and the injector's connection always
// reaches it.
void switchToInputDesktop() {}

}  // namespace orv::input
