#include "internal/thumb/thumb.h"

#include <turbojpeg.h>

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/agent_state.h"
#include "internal/base/ws_test_server.h"
#include "internal/server/server_api.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/require.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace orv::thumb {
namespace {

using namespace std::chrono_literals;
using capture::Image;

Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image img;
  img.Reset(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = 255;
  }
  return img;
}

// Decoded R,G,B,A with its size; empty when the bytes are not a JPEG.
Image Decode(const std::string& jpeg) {
  Image out;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cs) ==
      0) {
    out.Reset(w, h);
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), out.pix.data(), w,
                      out.stride, h, TJPF_RGBA, 0) != 0) {
      out = Image();
    }
  }
  tjDestroy(tj);
  return out;
}

void ExpectNear(const uint8_t* px, int r, int g, int b) {
  EXPECT_NEAR(px[0], r, 12);
  EXPECT_NEAR(px[1], g, 12);
  EXPECT_NEAR(px[2], b, 12);
}

TEST(ShrinkTest, SizesAndBoxAverages) {
  struct Case {
    int w, h, max, want_w, want_h;
  } cases[] = {
      {1920, 1080, 360, 360, 202}, {360, 100, 360, 360, 100}, {200, 50, 360, 200, 50},
      {1000, 1, 360, 360, 1},      {800, 600, 0, 800, 600},   {721, 3, 360, 360, 1},
  };
  for (const auto& c : cases) {
    Image out = shrink(Solid(c.w, c.h, 10, 20, 30), c.max);
    EXPECT_EQ(out.W(), c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.H(), c.want_h) << c.w << "x" << c.h;
    ExpectNear(out.Row(out.H() - 1) + (out.W() - 1) * 4, 10, 20, 30);
  }
  // Black and white columns average to grey; transparent pixels count as black.
  Image stripes = Solid(720, 2, 255, 255, 255);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 720; x += 2) std::fill_n(stripes.Row(y) + x * 4, 3, 0);
  Image grey = shrink(stripes, 360);
  EXPECT_EQ(grey.Row(0)[0], 127);
  EXPECT_EQ(grey.Row(0)[3], 255);
  Image clear = Solid(720, 2, 255, 255, 255);
  for (size_t i = 3; i < clear.pix.size(); i += 4) clear.pix[i] = 0;
  EXPECT_EQ(shrink(clear, 360).Row(0)[0], 0);
}

// A wallpaper the test sets.
class FakeWallpaper final : public Wallpaper {
 public:
  Result<Image> Picture() override {
    std::lock_guard lock(mu);
    calls++;
    if (!error.empty()) return Fail(error);
    return picture;
  }
  std::mutex mu;
  Image picture = Solid(640, 360, 200, 40, 40);
  std::string error;
  int calls = 0;
};

class ThumbLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetHttpHandler([this](const testing::WsTestServer::HttpRequest& r) -> testing::WsTestServer::HttpReply {
      std::lock_guard lock(mu);
      if (r.method != "POST" || r.target != "/api/v1/thumb") return {404, "{}"};
      uploads.push_back(r);
      int status = statuses.empty() ? 200 : statuses.front();
      if (!statuses.empty()) statuses.erase(statuses.begin());
      return {status, "{}"};
    });
    config::Config c;
    c.Server = server.http_base();
    c.ID = "123456789";
    c.Token = "tok";
    cfg = std::make_unique<config::Shared>(c);
  }

  // Runs the loop for `ticks` rounds (or until it ends itself); `each` gets
  // the number of sleeps so far before each sleep's end.
  // Returns whether it ended by itself.
  bool RunTicks(int ticks, std::function<void(int)> each = nullptr) {
    std::stop_source stop;
    int n = 0;
    clock.OnSleep([&](std::chrono::milliseconds) {
      if (each) each(n);
      if (++n > ticks) stop.request_stop();
    });
    LoopDeps d{&client, cfg.get(), &wallpaper, &clock, [this] { return sharing; }};
    thumbLoop(d, stop.get_token());
    return !stop.stop_requested();
  }

  size_t Uploads() {
    std::lock_guard lock(mu);
    return uploads.size();
  }

  testing::WsTestServer server;
  server::HttpClient client{5s};
  std::unique_ptr<config::Shared> cfg;
  FakeWallpaper wallpaper;
  testing::FakeClock clock;
  bool sharing = true;
  std::mutex mu;
  std::vector<testing::WsTestServer::HttpRequest> uploads;
  std::vector<int> statuses;
};

TEST_F(ThumbLoopTest, UnchangedPictureIsSentOnceAnHourChangedOneAtTheNextTick) {
  // Rounds at 15 s + k minutes: the one at k = 60 is exactly an hour after
  // the first upload, k = 61 the first one more than an hour after.
  EXPECT_FALSE(RunTicks(61));
  EXPECT_EQ(Uploads(), 1u);
  {
    std::lock_guard lock(mu);
    uploads.clear();
  }
  EXPECT_FALSE(RunTicks(62));
  EXPECT_EQ(clock.sleeps().front(), std::chrono::milliseconds(kFirstWait));
  ASSERT_EQ(Uploads(), 2u);
  {
    std::lock_guard lock(mu);
    const auto& r = uploads[0];
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(r.headers.at("content-type"), "image/jpeg");
    Image got = Decode(r.body);
    ASSERT_EQ(got.W(), 360);
    EXPECT_EQ(got.H(), 202);
    ExpectNear(got.Row(100) + 180 * 4, 200, 40, 40);
  }

  // Within the hour only a changed picture goes.
  uploads.clear();
  EXPECT_FALSE(RunTicks(5, [&](int n) {
    if (n == 3) {
      std::lock_guard lock(wallpaper.mu);
      wallpaper.picture = Solid(640, 360, 30, 30, 220);
    }
  }));
  EXPECT_EQ(Uploads(), 2u);
}

TEST_F(ThumbLoopTest, RefusalEndsTheLoopErrorsAreRetried) {
  testing::LogCapture logs;
  statuses = {500, 503, 200, 404};
  // 500 and 503 are retried at the next ticks, then accepted; a changed
  // picture then meets 404 and the loop ends by itself.
  EXPECT_TRUE(RunTicks(100, [&](int n) {
    if (n == 4) {
      std::lock_guard lock(wallpaper.mu);
      wallpaper.picture = Solid(640, 360, 0, 0, 0);
    }
  }));
  EXPECT_EQ(Uploads(), 4u);
  EXPECT_TRUE(logs.Has("thumb: POST /api/v1/thumb -> 500 Internal Server Error"));
  EXPECT_TRUE(logs.Has("thumb: POST /api/v1/thumb -> 503 Service Unavailable"));
  EXPECT_EQ(logs.Count("thumb: "), 2);  // nothing about the 404
}

TEST_F(ThumbLoopTest, IdleWhileUnenrolledOrNotSharingAndWallpaperErrorsLogged) {
  sharing = false;
  RunTicks(3);
  EXPECT_EQ(Uploads(), 0u);
  EXPECT_EQ(wallpaper.calls, 0);

  sharing = true;
  cfg->Update([](config::Config& c) { c.Token.clear(); });
  RunTicks(3);
  EXPECT_EQ(Uploads(), 0u);
  EXPECT_EQ(wallpaper.calls, 0);

  cfg->Update([](config::Config& c) { c.Token = "tok"; });
  wallpaper.error = "no wallpaper (solid color)";
  testing::LogCapture logs;
  RunTicks(2);
  EXPECT_EQ(Uploads(), 0u);
  EXPECT_EQ(logs.Count("thumb: 壁紙を取得できません(送りません): no wallpaper (solid color)"), 2);

  // Over 65536 bytes nothing is sent.
  auto st = sendThumb(client, *cfg, Bytes(kMaxBytes + 1, 0xff));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "too large");
  EXPECT_EQ(Uploads(), 0u);
}

// The X11 wallpaper under a private Xvfb: a published root pixmap, or else
// the root window's plain colour.
TEST(X11WallpaperTest, RootPixmapElsePlainColour) {
  testing::Xvfb xvfb(800, 400);
  ASSERT_TRUE(xvfb.ok());
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const int screen = DefaultScreen(d);

  XSetWindowBackground(d, root, 0x00c000);  // green
  XClearWindow(d, root);
  XSync(d, False);
  auto wp = NewSystemWallpaper();
  auto plain = wp->Picture();
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->W(), 800);
  EXPECT_EQ(plain->H(), 400);
  ExpectNear(plain->Row(10) + 10 * 4, 0, 0xc0, 0);

  // Left half red, right half blue, published as tools do.
  Pixmap pm = XCreatePixmap(d, root, 800, 400, static_cast<unsigned>(DefaultDepth(d, screen)));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XSetForeground(d, gc, 0xff0000);
  XFillRectangle(d, pm, gc, 0, 0, 400, 400);
  XSetForeground(d, gc, 0x0000ff);
  XFillRectangle(d, pm, gc, 400, 0, 400, 400);
  Atom prop = XInternAtom(d, "_XROOTPMAP_ID", False);
  XChangeProperty(d, root, prop, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pm), 1);
  XSync(d, False);

  auto jpeg = wallpaperJPEG(*wp, kMaxWidth);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_LE(jpeg->size(), kMaxBytes);
  Image got = Decode(std::string(jpeg->begin(), jpeg->end()));
  ASSERT_EQ(got.W(), 360);
  EXPECT_EQ(got.H(), 180);
  ExpectNear(got.Row(90) + 40 * 4, 255, 0, 0);
  ExpectNear(got.Row(90) + 320 * 4, 0, 0, 255);

  // A stale id (its pixmap gone) falls back to the plain colour.
  XFreePixmap(d, pm);
  XSync(d, False);
  auto stale = wp->Picture();
  ASSERT_TRUE(stale) << stale.error().text();
  ExpectNear(stale->Row(10) + 10 * 4, 0, 0xc0, 0);
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

// The whole road: the desktop's published wallpaper reaches the development
// server, which serves it for the device list with the right size and colours.
TEST(ThumbDevServerTest, WallpaperReachesTheDeviceList) {
  const std::string script = std::string(ORV_SOURCE_DIR) + "/tools/devserver/server.js";
  ORV_REQUIRE(std::system("node --version >/dev/null 2>&1") == 0 &&
                  std::system(("test -d " + std::string(ORV_SOURCE_DIR) + "/tools/devserver/node_modules/ws").c_str()) == 0,
              "the development control server (node and its npm packages) is missing");
  testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.ok());
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  // Top half yellow, bottom half magenta.
  Pixmap pm = XCreatePixmap(d, root, 1280, 720, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XSetForeground(d, gc, 0xffff00);
  XFillRectangle(d, pm, gc, 0, 0, 1280, 360);
  XSetForeground(d, gc, 0xff00ff);
  XFillRectangle(d, pm, gc, 0, 360, 1280, 360);
  XChangeProperty(d, root, XInternAtom(d, "ESETROOT_PMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pm), 1);
  XSync(d, False);

  testing::DevServerProcess server;
  ASSERT_TRUE(server.Start(script, {}));
  testing::TempDir dir;
  auto cfg = testing::NewConfig(dir, server.base());
  server::HttpClient client(10s);
  ASSERT_TRUE(server::pinServerKey(client, *cfg));
  ASSERT_TRUE(server::enroll(client, *cfg));

  auto wallpaper = NewSystemWallpaper();
  testing::FakeClock clock;
  std::stop_source stop;
  clock.OnSleep([&](std::chrono::milliseconds) {
    if (clock.sleeps().size() >= 2) stop.request_stop();  // after the first round
  });
  thumbLoop(LoopDeps{&client, cfg.get(), wallpaper.get(), &clock, [] { return true; }}, stop.get_token());

  const std::string id = cfg->Snapshot().ID;
  server::HttpRequest get;
  get.url = server.base() + "/api/v1/devices/" + id + "/thumb";
  auto res = client.Do(get);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  Image got = Decode(res->body);
  ASSERT_EQ(got.W(), 360);
  EXPECT_EQ(got.H(), 202);
  ExpectNear(got.Row(40) + 180 * 4, 255, 255, 0);
  ExpectNear(got.Row(160) + 180 * 4, 255, 0, 255);
  get.url = server.base() + "/api/v1/devices";
  auto list = client.Do(get);
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"thumb\":true"), std::string::npos) << list->body;
  XFreeGC(d, gc);
  XFreePixmap(d, pm);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace orv::thumb
