// The X11 injector against a private Xvfb: a probe window records what the
// injected input looks like to an application.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#ifdef ORV_WITH_CAPTURE
#include "internal/capture/capture.h"
#include "internal/capture/ximage_linux.h"
#endif
#include "internal/input/injector_x11.h"
#include "internal/input/input.h"
#include "tests/support/require.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#ifdef ORV_HAVE_XCURSOR
#include <X11/Xcursor/Xcursor.h>
#endif

#undef Status
#undef CursorShape

namespace orv::input {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// One input event as the probe saw it.
struct Rec {
  int type = 0;
  unsigned detail = 0;  // keycode or button
  KeySym sym = NoSymbol;
  unsigned state = 0;
  int x = 0, y = 0;
};

std::string describe(const std::vector<Rec>& recs) {
  std::string out;
  for (const Rec& r : recs) {
    const char* t = r.type == KeyPress        ? "KeyPress"
                    : r.type == KeyRelease    ? "KeyRelease"
                    : r.type == ButtonPress   ? "ButtonPress"
                    : r.type == ButtonRelease ? "ButtonRelease"
                                              : "?";
    char buf[128];
    snprintf(buf, sizeof buf, "%s(%u sym=0x%lx at %d,%d) ", t, r.detail, static_cast<unsigned long>(r.sym), r.x,
             r.y);
    out += buf;
  }
  return out;
}

// A window at the top-left corner of the screen that has the keyboard focus
// and records key and button events.
class Probe {
 public:
  Probe() {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                   FocusChangeMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 300, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XFlush(d_);
    if (!waitFor([](const XEvent& e) { return e.type == MapNotify; })) return;
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XFlush(d_);
    if (!waitFor([](const XEvent& e) { return e.type == FocusIn; })) return;
    ready_ = true;
  }
  ~Probe() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  bool ready() const { return ready_; }
  Display* display() const { return d_; }
  Window window() const { return w_; }

  // Collects input events until `n` arrived or a generous time passed.
  std::vector<Rec> Take(size_t n, seconds timeout = seconds(20)) {
    std::vector<Rec> out;
    auto until = Clock::now() + timeout;
    while (out.size() < n && Clock::now() < until) {
      if (XPending(d_) == 0) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        Rec r{e.type, e.xkey.keycode, NoSymbol, e.xkey.state, e.xkey.x, e.xkey.y};
        char buf[32];
        XLookupString(&e.xkey, buf, sizeof buf, &r.sym, nullptr);
        out.push_back(r);
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        out.push_back({e.type, e.xbutton.button, NoSymbol, e.xbutton.state, e.xbutton.x, e.xbutton.y});
      }
    }
    return out;
  }

  // Handles whatever the server has sent so far.
  void Settle() {
    XSync(d_, False);
    Take(1000, seconds(1));
  }

  // The keysyms of key presses, leaving out modifier keys (Shift held for
  // an upper-case letter).
  std::vector<KeySym> PressedSyms(size_t presses) {
    std::vector<KeySym> syms;
    auto until = Clock::now() + seconds(20);
    while (syms.size() < presses && Clock::now() < until) {
      for (const Rec& r : Take(1, seconds(1))) {
        if (r.type == KeyPress && !IsModifierKey(r.sym)) syms.push_back(r.sym);
      }
    }
    return syms;
  }

 private:
  bool waitFor(const std::function<bool(const XEvent&)>& pred) {
    auto until = Clock::now() + seconds(20);
    while (Clock::now() < until) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (pred(e)) return true;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return false;
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  bool ready_ = false;
};

std::pair<int, int> PointerOf(Display* d) {
  Window r, c;
  int rx = 0, ry = 0, wx, wy;
  unsigned m;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &m);
  return {rx, ry};
}

template <typename F>
bool eventually(F f, seconds timeout = seconds(20)) {
  return orv::testing::WaitUntil(f, timeout);
}

class X11InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    probe_ = std::make_unique<Probe>();
    ASSERT_TRUE(probe_->ready()) << "probe window not mapped and focused";
    inj_ = NewX11("");
  }

  bool NumLockOn() {
    XkbStateRec st{};
    XkbGetState(probe_->display(), XkbUseCoreKbd, &st);
    return (st.locked_mods & XkbKeysymToModifiers(probe_->display(), XK_Num_Lock)) != 0;
  }

  testing::Xvfb xvfb_;
  std::unique_ptr<Probe> probe_;
  std::shared_ptr<Injector> inj_;
};

TEST_F(X11InjectorTest, ButtonsPressAtTheGivenPoint) {
  struct Case {
    int b;
    unsigned x_button;
  } cases[] = {{0, 1}, {1, 2}, {2, 3}};
  for (const Case& c : cases) {
    double x = 40 + 30 * c.b, y = 50.9;  // truncated toward zero
    inj_->MouseButton(c.b, true, x, y);
    inj_->MouseButton(c.b, false, x, y);
    auto got = probe_->Take(2);
    ASSERT_EQ(got.size(), 2u) << "button " << c.b << ": " << describe(got);
    EXPECT_EQ(got[0].type, ButtonPress);
    EXPECT_EQ(got[1].type, ButtonRelease);
    for (const Rec& r : got) {
      EXPECT_EQ(r.detail, c.x_button) << "button " << c.b;
      EXPECT_EQ(r.x, static_cast<int>(x));
      EXPECT_EQ(r.y, 50);
    }
  }
  // Another button number only moves the pointer: the next event seen is the
  // left button that follows it.
  inj_->MouseButton(3, true, 210, 120);
  EXPECT_TRUE(eventually([&] { return PointerOf(probe_->display()) == std::make_pair(210, 120); }));
  inj_->MouseButton(-1, true, 211, 120);
  inj_->MouseButton(0, true, 212, 121);
  inj_->MouseButton(0, false, 212, 121);
  auto got = probe_->Take(2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_EQ(got[0].detail, 1u) << describe(got);
  EXPECT_EQ(got[0].x, 212);

  inj_->MouseMove(300.7, 5.2);
  EXPECT_TRUE(eventually([&] { return PointerOf(probe_->display()) == std::make_pair(300, 5); }));
  auto pos = inj_->CursorPos();
  EXPECT_TRUE(pos.OK);
  EXPECT_EQ(pos.X, 300);
  EXPECT_EQ(pos.Y, 5);
}

TEST_F(X11InjectorTest, WheelTurnsUnitsIntoButtonClicks) {
  inj_->Wheel(0, 120, 100, 100);   // down: button 5
  inj_->Wheel(0, -120, 100, 100);  // up: button 4
  inj_->Wheel(0, 60, 100, 100);    // half a notch: nothing yet
  inj_->Wheel(0, 60, 100, 100);    // the second half: button 5
  inj_->Wheel(-120, 0, 100, 100);  // left: button 6
  inj_->Wheel(240, 120, 100, 100); // vertical first, then right twice: 5, 7, 7
  auto got = probe_->Take(14);
  std::vector<unsigned> presses;
  for (const Rec& r : got) {
    if (r.type == ButtonPress) presses.push_back(r.detail);
  }
  EXPECT_EQ(presses, (std::vector<unsigned>{5, 4, 5, 6, 5, 7, 7})) << describe(got);
  EXPECT_EQ(got.size(), 14u);
}

TEST_F(X11InjectorTest, KeysGoByPhysicalKey) {
  inj_->Key("ArrowUp", true);
  inj_->Key("ArrowUp", false);
  inj_->Key("Pause", true);
  inj_->Key("Pause", false);
  inj_->Key("NoSuchKey", true);
  inj_->Key("", true);
  inj_->Key("KeyA", true);
  inj_->Key("KeyA", false);
  auto got = probe_->Take(6);
  ASSERT_EQ(got.size(), 6u) << describe(got);
  EXPECT_EQ(got[0].type, KeyPress);
  EXPECT_EQ(got[0].detail, 111u);  // evdev KEY_UP + 8
  EXPECT_EQ(got[0].sym, static_cast<KeySym>(XK_Up));
  EXPECT_EQ(got[1].type, KeyRelease);
  EXPECT_EQ(got[1].detail, 111u);
  EXPECT_EQ(got[2].sym, static_cast<KeySym>(XK_Pause));
  EXPECT_EQ(got[2].type, KeyPress);
  EXPECT_EQ(got[3].type, KeyRelease);
  // the unknown names sent nothing: the next key is KeyA
  EXPECT_EQ(got[4].sym, static_cast<KeySym>(XK_a)) << describe(got);
  EXPECT_EQ(got[5].type, KeyRelease);
}

TEST_F(X11InjectorTest, NumpadKeyTurnsNumLockOnFirst) {
  ASSERT_FALSE(NumLockOn());
  inj_->Key("Numpad5", true);
  inj_->Key("Numpad5", false);
  auto got = probe_->Take(4);
  ASSERT_EQ(got.size(), 4u) << describe(got);
  EXPECT_EQ(got[0].sym, static_cast<KeySym>(XK_Num_Lock));
  EXPECT_EQ(got[0].type, KeyPress);
  EXPECT_EQ(got[1].type, KeyRelease);
  EXPECT_EQ(got[2].type, KeyPress);
  EXPECT_EQ(got[2].detail, 84u);  // KEY_KP5 + 8
  EXPECT_EQ(got[2].sym, static_cast<KeySym>(XK_KP_5)) << describe(got);
  EXPECT_EQ(got[3].type, KeyRelease);
  EXPECT_TRUE(NumLockOn());

  // With Num Lock on, nothing more is toggled; a key-up never touches it.
  inj_->Key("Numpad0", true);
  inj_->Key("Numpad0", false);
  got = probe_->Take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sym, static_cast<KeySym>(XK_KP_0)) << describe(got);
  EXPECT_TRUE(NumLockOn());
}

TEST_F(X11InjectorTest, TextTypesLinesWithEnterBetween) {
  inj_->Text("ab\r\ncD");
  auto syms = probe_->PressedSyms(5);
  EXPECT_EQ(syms, (std::vector<KeySym>{XK_a, XK_b, XK_Return, XK_c, XK_D}));
}

TEST_F(X11InjectorTest, TextTypesAnyCharacter) {
  // Outside the basic plane, outside the layout, and repeated characters.
  inj_->Text("😀é€あ😀~");
  auto syms = probe_->PressedSyms(6);
  EXPECT_EQ(syms, (std::vector<KeySym>{0x101f600, XK_eacute, 0x10020ac, 0x1003042, 0x101f600, XK_asciitilde}));

  // The borrowed keys are given back once typing stops.
  auto borrowed = [&] {
    Display* d = probe_->display();
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    int n = 0;
    for (int i = 0; i < (hi - lo + 1) * per; ++i) n += map[i] == 0x101f600 ? 1 : 0;
    XFree(map);
    return n;
  };
  EXPECT_GT(borrowed(), 0);
  EXPECT_TRUE(eventually([&] {
    inj_->CursorPos();  // any later call gives idle keys back
    return borrowed() == 0;
  }));
}

TEST_F(X11InjectorTest, CursorShapeFollowsTheNamedCursor) {
  Display* d = probe_->display();
  Window w = probe_->window();
  inj_->MouseMove(100, 100);
  ASSERT_TRUE(eventually([&] { return PointerOf(d) == std::make_pair(100, 100); }));

  // A font cursor is named only when Xlib finds a cursor theme; what it gives
  // is shown to help reading a failure.
  Cursor plain = XCreateFontCursor(d, XC_xterm);
  XDefineCursor(d, w, plain);
  XSync(d, False);
  std::string plain_shape;
  eventually([&] { return !(plain_shape = inj_->CursorShape()).empty(); }, seconds(2));

  // Cursors as toolkits make them: a picture with a theme name attached.
  Pixmap bits = XCreatePixmap(d, w, 8, 8, 1);
  GC gc = XCreateGC(d, bits, 0, nullptr);
  XColor black{}, white{};
  white.red = white.green = white.blue = 0xffff;
  XSetForeground(d, gc, 1);
  XFillRectangle(d, bits, gc, 0, 0, 8, 8);
  struct Case {
    const char* name;
    const char* shape;
  } cases[] = {
      {"left_ptr", "arrow"},        {"xterm", "text"},
      {"hand2", "hand"},            {"watch", "busy"},
      {"left_ptr_watch", "loading"}, {"crosshair", "cross"},
      {"sb_h_double_arrow", "resize"}, {"nwse-resize", "resize"},
      {"question_arrow", "help"},   {"not-allowed", "no"},
      {"pirate", "other"},
  };
  for (const Case& c : cases) {
    Cursor cur = XCreatePixmapCursor(d, bits, bits, &black, &white, 0, 0);
    XFixesSetCursorName(d, cur, c.name);
    XDefineCursor(d, w, cur);
    XSync(d, False);
    std::string got;
    EXPECT_TRUE(eventually([&] { return (got = inj_->CursorShape()) == c.shape; }))
        << c.name << " gave " << got << " (a themed font cursor gives " << plain_shape << ")";
    XUndefineCursor(d, w);
    XFreeCursor(d, cur);
  }

  // An application's own picture without a name, and a cursor with no pixels.
  for (unsigned long fill : {1ul, 0ul}) {
    XSetForeground(d, gc, fill);
    XFillRectangle(d, bits, gc, 0, 0, 8, 8);
    Cursor cur = XCreatePixmapCursor(d, bits, bits, &black, &white, 0, 0);
    XDefineCursor(d, w, cur);
    XSync(d, False);
    const char* want = fill != 0 ? "other" : "hidden";
    std::string got;
    EXPECT_TRUE(eventually([&] { return (got = inj_->CursorShape()) == want; })) << want << " gave " << got;
    XUndefineCursor(d, w);
    XFreeCursor(d, cur);
  }
  XFreeGC(d, gc);
  XFreePixmap(d, bits);
}

#ifdef ORV_HAVE_XCURSOR
// Toolkits load theme cursors through libXcursor; the busy and loading ones
// are usually animated, and the X server then shows unnamed frames.
TEST_F(X11InjectorTest, CursorShapeOfThemeCursors) {
  Display* d = probe_->display();
  Window w = probe_->window();
  inj_->MouseMove(100, 100);
  ASSERT_TRUE(eventually([&] { return PointerOf(d) == std::make_pair(100, 100); }));
  struct Case {
    const char* name;
    const char* shape;
  } cases[] = {{"watch", "busy"}, {"left_ptr_watch", "loading"}, {"xterm", "text"}, {"hand2", "hand"}};
  int tried = 0;
  for (const Case& c : cases) {
    Cursor cur = XcursorLibraryLoadCursor(d, c.name);
    if (cur == None) continue;  // not in this machine's theme
    ++tried;
    XDefineCursor(d, w, cur);
    XSync(d, False);
    std::string got;
    EXPECT_TRUE(eventually([&] { return (got = inj_->CursorShape()) == c.shape; })) << c.name << " gave " << got;
    XUndefineCursor(d, w);
    XFreeCursor(d, cur);
  }
  ORV_REQUIRE(tried != 0, "no cursor theme installed");
}
#endif

TEST_F(X11InjectorTest, KeyboardLayoutFollowsSetxkbmap) {
  setenv("LC_ALL", "en_US.UTF-8", 1);
  ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), "setxkbmap us"), 0);
  EXPECT_EQ(KeyboardLayout(), "us");
  EXPECT_EQ(KeyboardLayoutName(), "en-US");
  ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), "setxkbmap jp"), 0);
  EXPECT_EQ(KeyboardLayout(), "jis");
  EXPECT_EQ(KeyboardLayoutName(), "日本語");
  ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), "setxkbmap -layout us,jp"), 0);
  EXPECT_EQ(KeyboardLayout(), "us");

  // A new keymap wipes borrowed keys; typing still works after it.
  inj_->Text("😀");
  ASSERT_EQ(probe_->Take(2).size(), 2u);
  ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), "setxkbmap jp"), 0);
  probe_->Settle();  // let the probe's Xlib take in the new keymap first
  inj_->Text("あ😀");
  EXPECT_EQ(probe_->PressedSyms(2), (std::vector<KeySym>{0x1003042, 0x101f600}));
}

TEST_F(X11InjectorTest, DesktopOriginIsThePrimaryMonitor) {
  Display* d = probe_->display();
  // A second monitor made primary on the right half: desktop 0,0 is its corner.
  ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), "xrandr --setmonitor '*right' 640/170x720/190+640+0 none"), 0);
  EXPECT_TRUE(eventually([&] {
    inj_->MouseMove(10, 20);
    return PointerOf(d) == std::make_pair(650, 20);
  })) << "pointer at " << PointerOf(d).first << "," << PointerOf(d).second;
  auto pos = inj_->CursorPos();
  EXPECT_TRUE(pos.OK);
  EXPECT_EQ(pos.X, 10);
  EXPECT_EQ(pos.Y, 20);

  inj_->MouseButton(0, true, -600, 30);  // left of the primary monitor
  inj_->MouseButton(0, false, -600, 30);
  auto got = probe_->Take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].x, 40);
  EXPECT_EQ(got[0].y, 30);

  // A new injector learns the origin when it starts.
  auto fresh = NewX11(xvfb_.display());
  fresh->MouseMove(0, 0);
  EXPECT_TRUE(eventually([&] { return PointerOf(d) == std::make_pair(640, 0); }));
  fresh.reset();

  ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), "xrandr --delmonitor right"), 0);
  EXPECT_TRUE(eventually([&] {
    inj_->MouseMove(10, 20);
    return PointerOf(d) == std::make_pair(10, 20);
  }));
}

#ifdef ORV_WITH_CAPTURE
// Capture lists the monitors and input places the pointer by the same rule:
// a point a viewer picks on a monitor's picture is where the pointer lands.
TEST_F(X11InjectorTest, CaptureAndInputAgreeOnTheDesktopOrigin) {
  struct Mon {
    const char* name;
    int x, y, w, h;
    bool primary;
    const char* output;  // the X output it shows, or "none"
  };
  struct Case {
    const char* what;
    std::vector<Mon> mons;  // in the order they are defined
    int origin_x, origin_y;  // the root pixel that must be desktop 0,0
  } cases[] = {
      // The server lists the monitor on the output first, then the others.
      {"two outputs, none primary, the right one listed first",
       {{"right", 640, 0, 640, 720, false, "screen"}, {"left", 0, 0, 640, 720, false, "none"}}, 0, 0},
      {"two outputs, none primary, neither at the screen's corner",
       {{"right", 700, 100, 580, 620, false, "screen"}, {"left", 40, 60, 600, 600, false, "none"}}, 40, 60},
      {"a zero-size output listed first",
       {{"zero", 0, 0, 0, 0, false, "none"},
        {"right", 640, 0, 640, 720, false, "screen"},
        {"left", 100, 0, 540, 720, false, "none"}},
       100, 0},
      {"the primary on the right",
       {{"left", 0, 0, 640, 720, false, "screen"}, {"right", 640, 0, 640, 720, true, "none"}}, 640, 0},
  };
  Display* d = probe_->display();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Mon& m : c.mons) {
      std::string cmd = fmt::format("xrandr --setmonitor '{}{}' {}/100x{}/100+{}+{} {} >/dev/null",
                                    m.primary ? "*" : "", m.name, m.w, m.h, m.x, m.y, m.output);
      ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), cmd), 0) << cmd;
    }
    auto backend = capture::NewXImageBackend();
    auto listed = capture::ListMonitors(*backend);
    auto inj = NewX11(xvfb_.display());  // learns the layout as it starts

    size_t areas = 0;
    for (const Mon& m : c.mons) areas += (m.w > 0 && m.h > 0) ? 1 : 0;
    ASSERT_EQ(listed.size(), areas);
    EXPECT_TRUE(listed[0].Primary);
    EXPECT_EQ(listed[0].X, 0);
    EXPECT_EQ(listed[0].Y, 0);
    for (const capture::Monitor& lm : listed) {
      // The monitor's own corner, found by its size and place relative to the origin.
      const Mon* m = nullptr;
      for (const Mon& cand : c.mons) {
        if (cand.w == lm.W && cand.h == lm.H && cand.x - c.origin_x == lm.X && cand.y - c.origin_y == lm.Y) m = &cand;
      }
      ASSERT_NE(m, nullptr) << lm.Name << " at " << lm.X << "," << lm.Y << " " << lm.W << "x" << lm.H;
      EXPECT_EQ(lm.Primary, lm.X == 0 && lm.Y == 0);
      inj->MouseMove(lm.X + 5, lm.Y + 7);
      EXPECT_TRUE(eventually([&] { return PointerOf(d) == std::make_pair(m->x + 5, m->y + 7); }))
          << m->name << ": pointer at " << PointerOf(d).first << "," << PointerOf(d).second;
      auto pos = inj->CursorPos();
      EXPECT_EQ(pos.X, lm.X + 5) << m->name;
      EXPECT_EQ(pos.Y, lm.Y + 7) << m->name;
    }
    for (const Mon& m : c.mons) {
      ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), fmt::format("xrandr --delmonitor {} >/dev/null", m.name)), 0);
    }
  }
}

#endif

TEST_F(X11InjectorTest, ReleaseAllLetsGoOfWhatOneOwnerHolds) {
  const Owner a = 11, b = 22;
  XAutoRepeatOff(probe_->display());  // held keys would repeat
  XSync(probe_->display(), False);
  inj_->KeyFor(a, "ShiftLeft", true);
  inj_->KeyFor(a, "KeyQ", true);
  inj_->KeyFor(a, "KeyW", true);
  inj_->KeyFor(a, "KeyW", false);  // let go already: not released again
  inj_->MouseButtonFor(a, 2, true, 50, 60);
  inj_->KeyFor(b, "ShiftLeft", true);
  inj_->KeyFor(b, "KeyE", true);
  inj_->Key("KeyR", true);  // nobody's
  probe_->Settle();

  inj_->ReleaseAll(a);
  inj_->ReleaseAll(a);  // nothing more to release
  inj_->ReleaseAll(0);  // nobody: nothing
  auto got = probe_->Take(2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_EQ(got[0].type, ButtonRelease);
  EXPECT_EQ(got[0].detail, 3u);
  EXPECT_EQ(got[1].type, KeyRelease);
  EXPECT_EQ(got[1].detail, 24u);  // KeyQ; Shift stays down, for b holds it too
  EXPECT_TRUE(probe_->Take(1, seconds(1)).empty()) << "released more than owner a held";

  inj_->ReleaseAll(b);
  got = probe_->Take(2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  std::vector<unsigned> released = {got[0].detail, got[1].detail};
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<unsigned>{26, 50}));  // KeyE and ShiftLeft
  for (const Rec& r : got) EXPECT_EQ(r.type, KeyRelease);
  inj_->Key("KeyR", false);
  XAutoRepeatOn(probe_->display());
}

TEST_F(X11InjectorTest, SharedBySessionsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> shapes{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        inj_->MouseMove(10 + t * 50 + i, 10 + i);
        inj_->Wheel(0, 30, 10 + t, 10);
        if (!inj_->CursorShape().empty()) ++shapes;
        inj_->Text(t % 2 == 0 ? "x" : "é");
        inj_->CursorPos();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shapes.load(), 200);
  auto syms = probe_->PressedSyms(200);
  EXPECT_EQ(syms.size(), 200u);
  for (KeySym s : syms) EXPECT_TRUE(s == XK_x || s == XK_eacute) << std::hex << s;
}

TEST(X11Injector, SurvivesTheServerGoingAway) {
  auto xvfb = std::make_unique<testing::Xvfb>(640, 480, false);
  ASSERT_TRUE(xvfb->ok());
  auto inj = NewX11(xvfb->display());
  EXPECT_TRUE(inj->CursorPos().OK);
  xvfb.reset();  // the X server ends
  for (int i = 0; i < 3; ++i) {
    inj->MouseMove(1, 2);
    inj->MouseButton(0, true, 1, 2);
    inj->Key("KeyA", true);
    inj->Text("a😀");
    inj->Wheel(0, 120, 1, 2);
    EXPECT_EQ(inj->CursorShape(), "");
    EXPECT_FALSE(inj->CursorPos().OK);
  }
  EXPECT_EQ(inj->CtrlAltDel().error().text(), "SendSAS unavailable");
}

TEST(X11Injector, WithoutADisplayDropsEverything) {
  auto inj = NewX11(":4093");  // no server there
  inj->MouseMove(1, 2);
  inj->Text("abc");
  EXPECT_FALSE(inj->CursorPos().OK);
  EXPECT_EQ(inj->CursorShape(), "");
}

}  // namespace
}  // namespace orv::input
