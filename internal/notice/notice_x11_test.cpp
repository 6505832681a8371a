// The bar and the viewer windows on a private Xvfb (no window manager),
// looked at and clicked from a second connection through XTest.
//
// The picture comparison reads internal/notice/testdata/bar.png and
// viewer.png. After a deliberate change of the drawing, write them anew with
//   ORV_UPDATE_PICTURES=1 build/debug/internal/notice/notice_x11_test --gtest_filter='*Picture*'
// which also writes docs/notice.png, the screenshot the README shows.
#include "internal/notice/notice.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/require.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros clash with names above.
#include <cairo.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps a little of its configuration parsing until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace orv::notice {
namespace {

using namespace std::chrono_literals;

const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

Viewer V(std::string sid, std::string name, std::chrono::seconds at = 0s) {
  return Viewer{sid, std::move(name), "id-" + sid, "P2P", kT0 + at, {}};
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
};

// The test's own connection to the server.
class Probe {
 public:
  explicit Probe(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Probe() {
    if (d_) XCloseDisplay(d_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ::Display* get() const { return d_; }
  ::Window root() const { return DefaultRootWindow(d_); }

  // The client windows whose WM_CLASS class is `cls`, bottom to top (under
  // a window manager they sit inside frames).
  std::vector<::Window> Windows(const char* cls) {
    std::vector<::Window> out;
    find(root(), cls, 0, out);
    return out;
  }
  void find(::Window parent_of, const char* cls, int depth, std::vector<::Window>& out) {
    ::Window r, parent, *kids = nullptr;
    unsigned n = 0;
    if (depth > 3 || !XQueryTree(d_, parent_of, &r, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      XClassHint hint{};
      if (XGetClassHint(d_, kids[i], &hint)) {
        if (hint.res_class && std::string(hint.res_class) == cls) out.push_back(kids[i]);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      } else {
        find(kids[i], cls, depth + 1, out);
      }
    }
    if (kids) XFree(kids);
  }
  std::vector<::Window> Bars() { return Windows("OrvRemoteNoticeBar"); }
  std::vector<::Window> Viewers() { return Windows("OrvRemoteProfileWindow"); }

  Geometry Geom(::Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return {};
    return Geometry{a.x, a.y, a.width, a.height, a.map_state == IsViewable};
  }
  std::string Utf8(::Window w, const char* prop) {
    ::Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, prop, False), 0, 1024, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
  }
  // The first 32-bit item of a property (a cardinal, a window).
  std::optional<unsigned long> Cardinal(::Window w, const char* prop) {
    ::Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, prop, False), 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1) {
      out = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return out;
  }
  // The viewer window titled for `name`.
  ::Window ViewerNamed(const std::string& name) {
    for (::Window w : Viewers()) {
      if (Utf8(w, "_NET_WM_NAME") == "ORV Remote — " + name) return w;
    }
    return 0;
  }

  void Click(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }
  void HotKey() {
    const KeySym keys[] = {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_r};
    for (KeySym k : keys) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, k), True, CurrentTime);
    for (int i = 3; i >= 0; --i) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, keys[i]), False, CurrentTime);
    XSync(d_, False);
  }
  // What the title bar's close button sends.
  void Close(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XSync(d_, False);
  }

  // The screen's pixels in a rectangle, as an ARGB32 image.
  cairo_surface_t* Grab(int x, int y, int w, int h) {
    XImage* img = XGetImage(d_, root(), x, y, w, h, AllPlanes, ZPixmap);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (!img) return s;
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int j = 0; j < h; ++j) {
      auto* row = reinterpret_cast<uint32_t*>(data + j * stride);
      for (int i = 0; i < w; ++i) row[i] = static_cast<uint32_t>(XGetPixel(img, i, j)) & 0xFFFFFF;
    }
    cairo_surface_mark_dirty(s);
    XDestroyImage(img);
    return s;
  }

 private:
  ::Display* d_;
};

// What the hooks were given; they run on the notice's thread.
struct Calls {
  std::mutex mu;
  std::vector<std::string> disconnects;
  std::vector<std::pair<std::string, Perm>> perms;
  size_t Perms() {
    std::lock_guard l(mu);
    return perms.size();
  }
};

class NoticeX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<orv::testing::Xvfb>(1280, 800);
    ORV_REQUIRE(xvfb_->ok(), "Xvfb is not installed");
    probe_ = std::make_unique<Probe>(xvfb_->display());
    ASSERT_TRUE(probe_->get());
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(probe_->get(), &ev, &err, &major, &minor));
    n_ = std::make_unique<Notice>(DesktopBackend(), clock_);
    n_->SetHooks(
        [this](const std::string& sid) {
          std::lock_guard l(calls_.mu);
          calls_.disconnects.push_back(sid);
        },
        [this](const std::string& sid, bool i, bool c, bool f) {
          std::lock_guard l(calls_.mu);
          calls_.perms.push_back({sid, Perm{i, c, f}});
        });
    n_->SetBar(true);
  }
  void TearDown() override {
    n_.reset();  // before the server goes
    probe_.reset();
    xvfb_.reset();
  }
  bool WaitViewable(::Window w, bool want) {
    return orv::testing::WaitUntil([&] { return probe_->Geom(w).viewable == want; }, 10s);
  }
  // Waits for `n` viewer windows, all shown; returns them bottom to top.
  std::vector<::Window> WaitViewers(size_t n) {
    std::vector<::Window> out;
    orv::testing::WaitUntil(
        [&] {
          out = probe_->Viewers();
          if (out.size() != n) return false;
          for (::Window w : out) {
            if (!probe_->Geom(w).viewable) return false;
          }
          return true;
        },
        10s);
    return out;
  }
  // Clicks the middle of zone `kind` of window `w`.
  void ClickZone(::Window w, int kind) {
    const Geometry g = probe_->Geom(w);
    const Rect& r = layout()[kind].rc;
    probe_->Click(g.x + (r.Left + r.Right) / 2, g.y + (r.Top + r.Bottom) / 2);
  }

  std::unique_ptr<orv::testing::Xvfb> xvfb_;
  std::unique_ptr<Probe> probe_;
  orv::testing::FakeClock clock_;
  Calls calls_;
  std::unique_ptr<Notice> n_;
};

TEST_F(NoticeX11Test, BarShowsNamesWhileViewersAreConnected) {
  std::vector<::Window> bars;
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return (bars = probe_->Bars()).size() == 1; }, 10s))
      << "the bar exists from SetBar on";
  const ::Window bar = bars[0];
  EXPECT_FALSE(probe_->Geom(bar).viewable) << "hidden while nobody is connected";

  n_->Add(V("s1", "Alice"));
  ASSERT_TRUE(WaitViewable(bar, true));
  const Geometry g = probe_->Geom(bar);
  EXPECT_EQ(g.x, (1280 - 360) / 2);
  EXPECT_EQ(g.y, 0);
  EXPECT_EQ(g.w, 360);
  EXPECT_EQ(g.h, 34);
  // Xlib hands 32-bit items as (sign-extended) longs.
  EXPECT_EQ(probe_->Cardinal(bar, "_NET_WM_WINDOW_OPACITY").value_or(0) & 0xFFFFFFFFUL, 0xE1E1E1E1UL);
  XWindowAttributes a;
  XGetWindowAttributes(probe_->get(), bar, &a);
  EXPECT_TRUE(a.override_redirect) << "above everything, never managed or focused";
  int count = -1, ordering = 0;
  XRectangle* input = XShapeGetRectangles(probe_->get(), bar, ShapeInput, &count, &ordering);
  if (input) XFree(input);
  EXPECT_EQ(count, 0) << "clicks go through the bar";
  EXPECT_EQ(n_->BarText(), "遠隔操作中: Alice");

  // The bar is red where no text is.
  cairo_surface_t* shot = probe_->Grab(g.x, g.y, 4, 4);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(shot))[0], 0xB31F20u);
  cairo_surface_destroy(shot);

  // A click on the bar falls through to the viewer window behind... there is
  // none here; it must simply reach no hook.
  probe_->Click(g.x + 180, g.y + 17);

  n_->SetBar(false);
  ASSERT_TRUE(WaitViewable(bar, false)) << "switched off";
  EXPECT_EQ(WaitViewers(1).size(), 1u) << "the viewer window stays";
  n_->SetBar(true);
  ASSERT_TRUE(WaitViewable(bar, true));

  n_->Remove("s1");
  ASSERT_TRUE(WaitViewable(bar, false)) << "the last viewer left";
  EXPECT_TRUE(orv::testing::WaitUntil([&] { return probe_->Viewers().empty(); }, 10s));
  std::lock_guard l(calls_.mu);
  EXPECT_TRUE(calls_.perms.empty() && calls_.disconnects.empty());
}

TEST_F(NoticeX11Test, WindowsStackAtTheBottomRight) {
  // Without a window manager there is no _NET_WORKAREA: the whole screen.
  // Steps of 126 + 8; the sixth window would lie above the top and wraps.
  const std::vector<std::pair<int, int>> want = {{912, 658}, {912, 524}, {912, 390}, {912, 256},
                                                 {912, 122}, {912, 140}, {912, 0},   {912, 28}};
  struct Case {
    size_t viewers;
  };
  for (const Case c : {Case{1}, Case{3}, Case{8}}) {
    for (size_t i = 0; i < c.viewers; ++i) {
      n_->Add(V(fmt::format("s{}", i), fmt::format("viewer {}", i), std::chrono::seconds(i)));
    }
    WaitViewers(c.viewers);
    for (size_t i = 0; i < c.viewers; ++i) {
      const ::Window w = probe_->ViewerNamed(fmt::format("viewer {}", i));
      ASSERT_NE(w, 0u) << c.viewers << " viewers, #" << i;
      const Geometry g = probe_->Geom(w);
      EXPECT_EQ(std::make_pair(g.x, g.y), want[i]) << c.viewers << " viewers, #" << i;
      EXPECT_EQ(std::make_pair(g.w, g.h), std::make_pair(352, 126));
    }
    for (size_t i = 0; i < c.viewers; ++i) n_->Remove(fmt::format("s{}", i));
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return probe_->Viewers().empty(); }, 10s));
  }

  // A work area published by the desktop is used.
  const long area[4] = {0, 0, 1280, 760};
  XChangeProperty(probe_->get(), probe_->root(), XInternAtom(probe_->get(), "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
  XSync(probe_->get(), False);
  n_->Add(V("w", "work area"));
  ASSERT_EQ(WaitViewers(1).size(), 1u);
  const Geometry g = probe_->Geom(probe_->ViewerNamed("work area"));
  EXPECT_EQ(std::make_pair(g.x, g.y), std::make_pair(912, 760 - 134 - 8));
}

TEST_F(NoticeX11Test, ClicksOnZonesReachTheHooks) {
  n_->Add(V("s1", "Alice"));
  n_->Add(V("s2", "Bob", 1s));
  WaitViewers(2);
  const ::Window bob = probe_->ViewerNamed("Bob");
  ASSERT_NE(bob, 0u);

  struct Case {
    int kind;
    Perm want;
  };
  const Case cases[] = {
      {kClipChip, {true, false, true}},
      {kInputChip, {false, false, true}},
      {kFilesChip, {false, false, false}},
      {kClipChip, {false, true, false}},
  };
  for (const Case& c : cases) {
    const size_t before = calls_.Perms();
    ClickZone(bob, c.kind);
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return calls_.Perms() == before + 1; }, 10s)) << c.kind;
    std::lock_guard l(calls_.mu);
    EXPECT_EQ(calls_.perms.back().first, "s2");
    EXPECT_EQ(calls_.perms.back().second, c.want) << c.kind;
  }
  // A click between the chips does nothing; the disconnect zone reports.
  const Geometry g = probe_->Geom(bob);
  probe_->Click(g.x + 94, g.y + 80);
  ClickZone(bob, kDisconnect);
  ASSERT_TRUE(orv::testing::WaitUntil(
      [&] {
        std::lock_guard l(calls_.mu);
        return !calls_.disconnects.empty();
      },
      10s));
  std::lock_guard l(calls_.mu);
  EXPECT_EQ(calls_.disconnects, (std::vector<std::string>{"s2"}));
  EXPECT_EQ(calls_.perms.size(), 4u);
}

TEST_F(NoticeX11Test, HotKeyRestoresMinimisedWindows) {
  n_->Add(V("s1", "Alice"));
  n_->Add(V("s2", "Bob", 1s));
  auto wins = WaitViewers(2);
  ASSERT_EQ(wins.size(), 2u);

  // Without a window manager the close button unmaps the window.
  for (::Window w : wins) probe_->Close(w);
  for (::Window w : wins) ASSERT_TRUE(WaitViewable(w, false));
  EXPECT_EQ(probe_->Viewers().size(), 2u) << "minimised, not closed";

  probe_->HotKey();
  for (::Window w : wins) EXPECT_TRUE(WaitViewable(w, true));

  // Again with Num Lock and Caps Lock on.
  for (::Window w : wins) probe_->Close(w);
  for (::Window w : wins) ASSERT_TRUE(WaitViewable(w, false));
  XkbLockModifiers(probe_->get(), XkbUseCoreKbd, LockMask | Mod2Mask, LockMask | Mod2Mask);
  XSync(probe_->get(), False);
  probe_->HotKey();
  for (::Window w : wins) EXPECT_TRUE(WaitViewable(w, true));
  XkbLockModifiers(probe_->get(), XkbUseCoreKbd, LockMask | Mod2Mask, 0);

  // Show does the same.
  probe_->Close(wins[0]);
  ASSERT_TRUE(WaitViewable(wins[0], false));
  n_->Show();
  EXPECT_TRUE(WaitViewable(wins[0], true));
}

// How far two pictures are apart: the share of pixels where some channel
// differs by more than 48.
double Difference(cairo_surface_t* a, cairo_surface_t* b) {
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b)) return 1;
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  int differ = 0;
  for (int j = 0; j < h; ++j) {
    auto* ra = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(a) + j * cairo_image_surface_get_stride(a));
    auto* rb = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(b) + j * cairo_image_surface_get_stride(b));
    for (int i = 0; i < w; ++i) {
      for (int shift : {0, 8, 16}) {
        const int ca = (ra[i] >> shift) & 0xFF, cb = (rb[i] >> shift) & 0xFF;
        if (std::abs(ca - cb) > 48) {
          ++differ;
          break;
        }
      }
    }
  }
  return static_cast<double>(differ) / (w * h);
}

// Compares what `grab` returns with the reference picture `name`, grabbing
// again for a few seconds while they differ (the first paint may still be on
// its way).
void ExpectLooksLike(const std::function<cairo_surface_t*()>& grab, const std::string& name) {
  const std::filesystem::path want = std::filesystem::path(ORV_SOURCE_DIR) / "internal/notice/testdata" / name;
  if (getenv("ORV_UPDATE_PICTURES")) {
    std::this_thread::sleep_for(1s);
    cairo_surface_t* shot = grab();
    std::filesystem::create_directories(want.parent_path());
    EXPECT_EQ(cairo_surface_write_to_png(shot, want.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot);
    return;
  }
  cairo_surface_t* ref = cairo_image_surface_create_from_png(want.c_str());
  ASSERT_EQ(cairo_surface_status(ref), CAIRO_STATUS_SUCCESS) << want;
  cairo_surface_t* shot = nullptr;
  double diff = 1;
  orv::testing::WaitUntil(
      [&] {
        if (shot) cairo_surface_destroy(shot);
        shot = grab();
        diff = Difference(shot, ref);
        return diff <= 0.02;
      },
      5s);
  const auto got = std::filesystem::temp_directory_path() / ("notice-got-" + name);
  if (diff > 0.02) cairo_surface_write_to_png(shot, got.c_str());
  EXPECT_LE(diff, 0.02) << name << " differs from the reference; what was drawn is in " << got;
  cairo_surface_destroy(shot);
  cairo_surface_destroy(ref);
}

TEST_F(NoticeX11Test, PictureOfBarAndWindow) {
  // Fixed text: the start at 07:13 in Tokyo, 5 minutes ago; the clipboard
  // withdrawn.
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "JST-9", 1);
  tzset();
  clock_.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(kT0 + 5min - clock_.Now()));
  // The desktop's background of `make run`.
  XSetWindowBackground(probe_->get(), probe_->root(), 0x2F4F6F);
  XClearWindow(probe_->get(), probe_->root());
  Viewer v = V("s1", "山田 太郎");
  v.Perm.Clip = false;
  n_->Add(v);
  auto wins = WaitViewers(1);
  ASSERT_EQ(wins.size(), 1u);
  ASSERT_TRUE(WaitViewable(probe_->Bars().at(0), true));
  const Geometry g = probe_->Geom(wins[0]);
  ExpectLooksLike([&] { return probe_->Grab((1280 - 360) / 2, 0, 360, 34); }, "bar.png");
  ExpectLooksLike([&] { return probe_->Grab(g.x, g.y, g.w, g.h); }, "viewer.png");
  if (getenv("ORV_UPDATE_PICTURES")) {
    cairo_surface_t* screen = probe_->Grab(0, 0, 1280, 800);
    std::filesystem::create_directories(std::filesystem::path(ORV_SOURCE_DIR) / "docs");
    cairo_surface_write_to_png(screen, (std::filesystem::path(ORV_SOURCE_DIR) / "docs/notice.png").c_str());
    cairo_surface_destroy(screen);
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A window manager on the test's server, stopped with the test.
class WindowManager {
 public:
  WindowManager() {
    char* argv[] = {const_cast<char*>("openbox"), nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// ICCCM's WM_STATE of a managed window: 1 normal, 3 iconic, 0 none.
long WmState(Probe& p, ::Window w) {
  ::Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long state = 0;
  const ::Atom wm_state = XInternAtom(p.get(), "WM_STATE", False);
  if (XGetWindowProperty(p.get(), w, wm_state, 0, 2, False, wm_state, &type, &format, &n, &after, &data) == Success &&
      data && n >= 1) {
    state = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return state;
}

// The outer edges of a managed window: its frame, the child of the root.
Geometry Frame(Probe& p, ::Window w) {
  ::Window root, parent = w, *kids = nullptr;
  unsigned n = 0;
  for (::Window cur = w; cur && cur != p.root();) {
    parent = cur;
    ::Window up = 0;
    if (!XQueryTree(p.get(), cur, &root, &up, &kids, &n)) break;
    if (kids) XFree(kids);
    cur = up;
  }
  return p.Geom(parent);
}

// With a window manager: the close button iconifies, the hot key brings the
// windows back, they do not take the focus, and once a frame's size is known
// the next window's frame keeps 16 pixels from the right edge.
TEST_F(NoticeX11Test, UnderAWindowManager) {
  WindowManager wm;
  ORV_REQUIRE(wm.started(), "openbox is not installed");
  ASSERT_TRUE(orv::testing::WaitUntil(
      [&] { return probe_->Cardinal(probe_->root(), "_NET_SUPPORTING_WM_CHECK").has_value(); }, 15s))
      << "the window manager did not come up";
  n_->Add(V("s1", "Alice"));
  std::vector<::Window> wins;
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return (wins = probe_->Viewers()).size() == 1 && WmState(*probe_, wins[0]) == 1; }, 10s))
      << "not managed";
  const ::Window alice = wins[0];
  std::this_thread::sleep_for(200ms);
  const auto active = probe_->Cardinal(probe_->root(), "_NET_ACTIVE_WINDOW");
  EXPECT_NE(active.value_or(0), alice) << "took the focus";

  n_->Add(V("s2", "Bob", 1s));
  ::Window bob = 0;
  ASSERT_TRUE(orv::testing::WaitUntil(
      [&] { return (bob = probe_->ViewerNamed("Bob")) != 0 && WmState(*probe_, bob) == 1; }, 10s));
  const Geometry f = Frame(*probe_, bob);
  EXPECT_EQ(f.x + f.w, 1280 - 16) << "frame " << f.x << "+" << f.w;

  probe_->Close(alice);
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return WmState(*probe_, alice) == 3; }, 10s)) << "not iconified";
  EXPECT_EQ(probe_->Viewers().size(), 2u);
  probe_->HotKey();
  EXPECT_TRUE(orv::testing::WaitUntil([&] { return WmState(*probe_, alice) == 1 && probe_->Geom(alice).viewable; }, 10s))
      << "the hot key did not restore it";
}

// The X server goes away under the windows: the process lives on, and once
// another server is there the next change draws on it.
TEST_F(NoticeX11Test, LostServerEndsNothing) {
  n_->Add(V("s1", "Alice"));
  ASSERT_EQ(WaitViewers(1).size(), 1u);
  probe_.reset();
  xvfb_.reset();
  n_->Add(V("s2", "Bob", 1s));
  n_->Remove("s2");
  std::this_thread::sleep_for(200ms);

  xvfb_ = std::make_unique<orv::testing::Xvfb>(1280, 800);
  ASSERT_TRUE(xvfb_->ok());
  probe_ = std::make_unique<Probe>(xvfb_->display());
  ASSERT_TRUE(probe_->get());
  EXPECT_TRUE(orv::testing::WaitUntil(
      [&] {
        n_->Show();
        return probe_->ViewerNamed("Alice") != 0 && probe_->Geom(probe_->ViewerNamed("Alice")).viewable;
      },
      15s));
  EXPECT_EQ(probe_->Bars().size(), 1u);
}

}  // namespace
}  // namespace orv::notice
