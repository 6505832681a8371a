// Element discovery against real applications on a private Xvfb, with a
// window manager and a private session and accessibility bus: a GTK 3 window
// of known layout through AT-SPI2, and Chromium with a debugging port showing
// a page of known layout, whose placed rectangles are checked against where
// the page's red box really is on the screen.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/json.h"
#include "internal/uielem/a11y_rig.h"
#include "internal/uielem/cdp.h"
#include "internal/uielem/uielem.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

// Xlib last: it defines macros (Status, None) that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orv::uielem {
namespace {

using namespace std::chrono_literals;

std::optional<Json> ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto j = ParseJson(text);
  if (!j) return std::nullopt;
  return *j;
}

const Element* Find(const std::vector<Element>& els, std::string_view name, std::string_view src = "uia") {
  for (const auto& e : els)
    if (e.Name == name && e.Src == src) return &e;
  return nullptr;
}

int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One display, window manager and accessibility bus for every test here:
// libatspi connects to the bus once per process.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (rig::HaveGtkPython()) desktop_ = new rig::Desktop(1280, 720);
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    ORV_REQUIRE(desktop_ && desktop_->ok(),
                "Xvfb, openbox, xprop, dbus-daemon, at-spi2-core or python3-gi with GTK 3 is missing");
  }

  static inline rig::Desktop* desktop_ = nullptr;
  std::unique_ptr<OsCollector> os_ = NewOsCollector();
  testing::TempDir dir_;
};

TEST_F(Desktop, GtkWindowNamesRolesStatesAndRectangles) {
  const std::string geo = dir_.file("geo.json");
  rig::Child app({"/usr/bin/python3", ORV_UIELEM_TESTDATA "/gtk_window.py", geo});
  std::vector<Element> els;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto r = os_->Collect(Query{.All = true});
        if (!r) return false;
        els = *r;
        const Element* e = Find(els, "Search field");
        return e && e->Focus;  // mapped, managed and focused
      },
      20s));
  std::optional<Json> rects;
  // The window manager has placed the window: the geometry the window reports
  // settles on what the accessibility tree says.
  ASSERT_TRUE(testing::WaitUntil([&] { return (rects = ReadJsonFile(geo)).has_value(); }, 10s));
  els = *os_->Collect(Query{.All = true});
  rects = ReadJsonFile(geo);

  struct Want {
    const char* name;
    const char* role;
    bool enabled;
    bool focus;
  } wants[] = {
      {"Press me", "button", true, false},   {"Not now", "button", false, false},
      {"Search field", "edit", true, true},  {"Remember me", "checkbox", true, false},
      {"Apple", "text", true, false},        {"Cherry", "text", true, false},
      {"Element test window", "window", true, false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    const Element* e = Find(els, w.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Role, w.role);
    EXPECT_EQ(e->Enabled, w.enabled);
    EXPECT_EQ(e->Focus, w.focus);
    if (rects->contains(w.name)) {
      const auto& r = (*rects)[w.name];
      // Labels sit inside their rows by a small padding.
      const int slack = std::string_view(w.role) == "text" ? 3 : 1;
      EXPECT_NEAR(e->X, r[0].get<int>(), slack);
      EXPECT_NEAR(e->Y, r[1].get<int>(), slack);
      EXPECT_NEAR(e->W, r[2].get<int>(), 2 * slack);
      EXPECT_NEAR(e->H, r[3].get<int>(), 2 * slack);
    }
  }

  // The foreground window alone: the same parts, nothing of other windows.
  auto fg = os_->Collect(Query{});
  ASSERT_TRUE(fg) << fg.error().text();
  EXPECT_NE(Find(*fg, "Press me"), nullptr);

  // The limit bounds the walk: 2 elements allow 6 visits, in tree order (the
  // window, its buttons...), and Collect returns at most 2.
  auto few = os_->Collect(Query{.All = true, .Max = 2});
  ASSERT_TRUE(few);
  EXPECT_LE(few->size(), 6u);
  Collected c = Collect(Query{.All = true, .Max = 2}, *os_);
  EXPECT_EQ(c.Sources, std::vector<std::string>{"uia"});
  EXPECT_EQ(c.Elements.size(), 2u);
}

// The bounding box of the pure red pixels on the screen.
std::optional<Rect> RedBox(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
  std::optional<Rect> out;
  if (img) {
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned long px = XGetPixel(img, x, y);
        if (((px >> 16) & 0xff) > 240 && ((px >> 8) & 0xff) < 16 && (px & 0xff) < 16) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
    if (x1 >= 0) out = Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

TEST_F(Desktop, ChromiumPageElementsOnTheDesktop) {
  const char* browser = "/usr/bin/chromium";
  ORV_REQUIRE(access(browser, X_OK) == 0, "chromium is not installed");
  const int port = FreePort();
  std::vector<std::string> argv = {browser,
                                   fmt::format("--remote-debugging-port={}", port),
                                   "--user-data-dir=" + dir_.file("profile"),
                                   "--force-renderer-accessibility",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-features=Translate,MediaRouter",
                                   "--password-store=basic",
                                   "--window-position=0,0",
                                   "--window-size=1000,640"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back(std::string("file://") + ORV_UIELEM_TESTDATA + "/page.html");
  rig::Child chromium(argv, {"ACCESSIBILITY_ENABLED=1"});

  Query q{.All = true, .CDP = true, .CDPPorts = {port}};
  Collected c;
  std::optional<Rect> red;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        c = Collect(q, *os_);
        const Element* e = Find(c.Elements, "Red target", "cdp");
        const bool anchored = std::any_of(c.Elements.begin(), c.Elements.end(), [](const Element& x) {
          return x.Src == "uia" && x.Role == "document" && x.Name.find("Element test page") != std::string::npos;
        });
        return e && anchored && (red = RedBox(desktop_->display())).has_value();
      },
      60s))
      << (c.Notes.empty() ? "" : c.Notes.back());
  EXPECT_EQ(c.Sources, (std::vector<std::string>{"uia", "cdp"}));
  // Collect once more now that the page is still: the rectangle must match
  // the red box on the screen within a few pixels.
  c = Collect(q, *os_);
  red = RedBox(desktop_->display());
  ASSERT_TRUE(red);
  const Element* e = Find(c.Elements, "Red target", "cdp");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Role, "button");
  EXPECT_NEAR(e->X, red->X, 3);
  EXPECT_NEAR(e->Y, red->Y, 3);
  EXPECT_NEAR(e->W, red->W, 3);
  EXPECT_NEAR(e->H, red->H, 3);

  const Element* go = Find(c.Elements, "Go away now", "cdp");
  ASSERT_NE(go, nullptr);
  EXPECT_FALSE(go->Enabled);
  EXPECT_EQ(go->X - e->X, 40 - 200);
  EXPECT_EQ(go->Y - e->Y, 40 - 150);
  const Element* input = Find(c.Elements, "Type here", "cdp");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->Role, "input");
  EXPECT_TRUE(input->Focus);
  const Element* tab = Find(c.Elements, "Tab one", "cdp");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->Role, "tab");
  for (const char* hidden : {"Hidden", "Ghost", "Far below"}) EXPECT_EQ(Find(c.Elements, hidden, "cdp"), nullptr) << hidden;
}

}  // namespace
}  // namespace orv::uielem
