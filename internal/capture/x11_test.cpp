// Capture against a private Xvfb: pictures, monitors and change detection
// through both X11 backends.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/capture/capture.h"
#include "internal/capture/shared_backend.h"
#include "internal/capture/test_util.h"
#include "internal/capture/ximage_linux.h"
#include "internal/capture/xshm_linux.h"
#include "tests/support/fake_clock.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>

namespace orv::capture {
namespace {

using testutil::At;
using testutil::DecodeJPEG;
using testutil::Near;
using testutil::RGB;

// Draws on the root window through a connection of its own.
class Painter {
 public:
  Painter() : d_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void fill(int x, int y, int w, int h, RGB c) {
    Window root = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    XSetForeground(d_, gc, static_cast<unsigned long>(c.r << 16 | c.g << 8 | c.b));
    XFillRectangle(d_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
  }
  void MovePointer(int x, int y) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

enum class Kind { Plain, Shm };

std::unique_ptr<CaptureBackend> MakeBackend(Kind k) {
  if (k == Kind::Plain) return NewXImageBackend();
  auto b = NewXShmBackend();
  EXPECT_TRUE(b.has_value()) << b.error().text();
  return b ? std::move(*b) : nullptr;
}

// Grabs until a picture comes (the shared backend acquires at most every 5 ms).
Result<Raw> WaitRaw(Grabber& g, double scale = 1.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto r = g.GrabRaw(false, scale);
    if (!r || r->ok || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
  }
}

// Grabs a few times past the 5 ms window and says whether anything came.
bool AnyChange(Grabber& g) {
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    auto r = g.GrabRaw(false, 1.0);
    if (!r || r->ok) return true;
  }
  return false;
}

class X11Capture : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<testing::Xvfb>(640, 360);
    ASSERT_TRUE(xvfb_->ok());
    paint_ = std::make_unique<Painter>();
    ASSERT_TRUE(paint_->ok());
  }
  bool bgra() const { return GetParam() == Kind::Shm; }
  // Two monitors side by side on a 640 x 360 screen: the right one is
  // primary, so the left one lies at negative coordinates.
  void TwoMonitors() {
    ASSERT_EQ(testing::RunWithDisplay(xvfb_->display(), "xrandr --setmonitor left 320/100x360/100+0+0 screen >/dev/null"), 0);
    ASSERT_EQ(testing::RunWithDisplay(xvfb_->display(), "xrandr --setmonitor '*right' 320/100x360/100+320+0 none >/dev/null"), 0);
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<Painter> paint_;
};

TEST_P(X11Capture, PixelsAndMeta) {
  paint_->fill(0, 0, 640, 360, {0, 0, 0});
  paint_->fill(0, 0, 100, 50, {255, 0, 0});
  paint_->fill(200, 100, 100, 50, {0, 255, 0});
  paint_->fill(639, 359, 1, 1, {0, 0, 255});
  auto b = MakeBackend(GetParam());
  ASSERT_TRUE(b);

  auto ms = ListMonitors(*b);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0], (Monitor{0, "Display 1", 0, 0, 640, 360, true}));

  Grabber g(b.get());
  g.Select("single", 0);
  auto r = WaitRaw(g);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->meta, (Meta{640, 360, {0, 0}, 640, 360, bgra()}));
  const Image& img = *r->image;
  EXPECT_TRUE(Near(At(img, 0, 0, bgra()), {255, 0, 0}, 0));
  EXPECT_TRUE(Near(At(img, 99, 49, bgra()), {255, 0, 0}, 0));
  EXPECT_TRUE(Near(At(img, 100, 50, bgra()), {0, 0, 0}, 0));
  EXPECT_TRUE(Near(At(img, 250, 120, bgra()), {0, 255, 0}, 0));
  EXPECT_TRUE(Near(At(img, 639, 359, bgra()), {0, 0, 255}, 0));
  EXPECT_EQ(img.pix[3], 255);

  // JPEG frames decode to the same colours.
  auto f = g.grab(90, true, Rect{}, 1.0);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->BGRA, bgra());
  Image dec = DecodeJPEG((*f)->JPEG);
  ASSERT_EQ(dec.W(), 640);
  ASSERT_EQ(dec.H(), 360);
  EXPECT_TRUE(Near(At(dec, 40, 20), {255, 0, 0}, 16));
  EXPECT_TRUE(Near(At(dec, 250, 125), {0, 255, 0}, 16));
  EXPECT_TRUE(Near(At(dec, 500, 300), {0, 0, 0}, 16));
}

TEST_P(X11Capture, ChangeDetection) {
  paint_->fill(0, 0, 640, 360, {30, 30, 30});
  auto b = MakeBackend(GetParam());
  ASSERT_TRUE(b);
  Grabber g(b.get());
  g.Select("single", 0);
  ASSERT_TRUE(WaitRaw(g)->ok);
  EXPECT_FALSE(AnyChange(g));
  EXPECT_TRUE(g.GrabRaw(true, 1.0)->ok);

  // Moving the pointer alone is no change.
  paint_->MovePointer(10, 10);
  paint_->MovePointer(300, 200);
  EXPECT_FALSE(AnyChange(g));

  paint_->fill(300, 300, 20, 20, {200, 10, 10});
  auto r = WaitRaw(g);
  ASSERT_TRUE(r->ok);
  EXPECT_TRUE(Near(At(*r->image, 310, 310, bgra()), {200, 10, 10}, 0));
  EXPECT_FALSE(AnyChange(g));
}

TEST_P(X11Capture, SelectRestartsDetection) {
  TwoMonitors();
  auto b = MakeBackend(GetParam());
  ASSERT_TRUE(b);
  Grabber g(b.get());
  g.Select("single", 0);
  ASSERT_TRUE(WaitRaw(g)->ok);
  EXPECT_FALSE(AnyChange(g));
  // Another monitor: its picture is delivered at once.
  g.Select("single", 1);
  auto r = g.GrabRaw(false, 1.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->meta.Origin, (Point{-320, 0}));
  // Back to the first one: the plain backend compares checksums again from
  // scratch; the shared backend knows this viewer already has that picture.
  g.Select("single", 0);
  EXPECT_EQ(g.GrabRaw(false, 1.0)->ok, !bgra());
}

TEST_P(X11Capture, TwoMonitorsAndAllCanvas) {
  paint_->fill(0, 0, 320, 360, {255, 0, 0});
  paint_->fill(320, 0, 320, 360, {0, 0, 255});
  TwoMonitors();
  auto b = MakeBackend(GetParam());
  ASSERT_TRUE(b);
  auto ms = ListMonitors(*b);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0], (Monitor{0, "Display 1", 0, 0, 320, 360, true}));
  EXPECT_EQ(ms[1], (Monitor{1, "Display 2", -320, 0, 320, 360, false}));

  Grabber g(b.get());
  g.Select("single", 1);
  auto left = WaitRaw(g);
  ASSERT_TRUE(left->ok);
  EXPECT_EQ(left->meta, (Meta{320, 360, {-320, 0}, 320, 360, bgra()}));
  EXPECT_TRUE(Near(At(*left->image, 319, 0, bgra()), {255, 0, 0}, 0));

  g.Select("all", 0);
  auto all = WaitRaw(g);
  ASSERT_TRUE(all->ok);
  EXPECT_EQ(all->meta, (Meta{640, 360, {-320, 0}, 640, 360, bgra()}));
  EXPECT_TRUE(Near(At(*all->image, 0, 0, bgra()), {255, 0, 0}, 0));
  EXPECT_TRUE(Near(At(*all->image, 319, 359, bgra()), {255, 0, 0}, 0));
  EXPECT_TRUE(Near(At(*all->image, 320, 0, bgra()), {0, 0, 255}, 0));
  EXPECT_FALSE(AnyChange(g));

  // A still of a rectangle across both monitors, in desktop coordinates.
  auto still = g.grab(92, true, Rect{{-20, 10}, {20, 30}}, 1.0);
  ASSERT_TRUE(still.has_value() && still->has_value());
  EXPECT_EQ(static_cast<Meta>(**still), (Meta{40, 20, {-20, 10}, 40, 20, bgra()}));
  Image dec = DecodeJPEG((*still)->JPEG);
  ASSERT_EQ(dec.W(), 40);
  EXPECT_TRUE(Near(At(dec, 2, 10), {255, 0, 0}, 24));
  EXPECT_TRUE(Near(At(dec, 37, 10), {0, 0, 255}, 24));

  // Scaled canvas keeps the source geometry.
  auto half = g.GrabRaw(true, 0.5);
  ASSERT_TRUE(half->ok);
  EXPECT_EQ(half->meta, (Meta{320, 180, {-320, 0}, 640, 360, bgra()}));
}

TEST_P(X11Capture, LostConnectionIsAnError) {
  auto b = MakeBackend(GetParam());
  ASSERT_TRUE(b);
  Grabber g(b.get());
  ASSERT_TRUE(WaitRaw(g)->ok);
  paint_.reset();
  xvfb_.reset();  // the X server goes away
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
    auto r = g.GrabRaw(true, 1.0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind("capture: ", 0), 0u) << r.error().text();
  }
  EXPECT_TRUE(ListMonitors(*b).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, X11Capture, ::testing::Values(Kind::Plain, Kind::Shm),
                         [](const auto& info) { return info.param == Kind::Plain ? "XGetImage" : "XShm"; });

class XShmCapture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ok()); }
  testing::Xvfb xvfb_{320, 240};
  // Drives the backend's minimum interval between acquisitions.
  orv::testing::FakeClock clock_;
};

TEST_F(XShmCapture, ConsumersShareOneCapture) {
  Painter paint;
  paint.fill(0, 0, 320, 240, {0, 0, 0});
  auto b = NewXShmBackend(&clock_);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  auto& src = dynamic_cast<XShmSource&>(dynamic_cast<SharedBackend&>(**b).source());

  auto a1 = (*b)->grab(101, 0, 12);
  auto b1 = (*b)->grab(102, 0, 12);
  ASSERT_TRUE(a1.has_value() && b1.has_value());
  EXPECT_TRUE(a1->fresh && b1->fresh);
  ASSERT_TRUE(a1->image && b1->image);
  EXPECT_EQ(a1->image.get(), b1->image.get());  // one picture for both viewers
  EXPECT_EQ(src.segments().size(), 1u);  // one capture for both viewers

  clock_.Advance(SharedBackend::kMinInterval + std::chrono::milliseconds(1));
  EXPECT_FALSE((*b)->grab(101, 0, 12)->fresh);
  EXPECT_FALSE((*b)->grab(102, 0, 12)->fresh);

  paint.fill(10, 10, 5, 5, {0, 255, 0});
  clock_.Advance(SharedBackend::kMinInterval + std::chrono::milliseconds(1));
  auto a2 = (*b)->grab(101, 0, 12);
  auto b2 = (*b)->grab(102, 0, 12);
  ASSERT_TRUE(a2.has_value() && b2.has_value());
  EXPECT_TRUE(a2->fresh);
  EXPECT_TRUE(b2->fresh);
  EXPECT_TRUE(Near(At(*b2->image, 12, 12, true), {0, 255, 0}, 0));
  EXPECT_TRUE(Near(At(*a1->image, 12, 12, true), {0, 0, 0}, 0));  // the picture still held is untouched
  clock_.Advance(SharedBackend::kMinInterval + std::chrono::milliseconds(1));
  EXPECT_FALSE((*b)->grab(101, 0, 12)->fresh);

  (*b)->release(101);
  EXPECT_TRUE((*b)->grab(101, 0, 12)->fresh);
}

// The segment is readable by nobody else and goes away with its last user.
TEST_F(XShmCapture, SegmentsArePrivate) {
  auto b = NewXShmBackend(&clock_);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  auto& src = dynamic_cast<XShmSource&>(dynamic_cast<SharedBackend&>(**b).source());
  ASSERT_TRUE((*b)->grab(1, 0, 12).has_value());
  auto ids = src.segments();
  ASSERT_EQ(ids.size(), 1u);
  shmid_ds ds{};
  ASSERT_EQ(shmctl(ids[0], IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << "segment not marked for removal";
  EXPECT_EQ(ds.shm_perm.uid, geteuid());

  // Another user cannot attach it.
  if (geteuid() == 0) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      void* p = shmat(ids[0], nullptr, SHM_RDONLY);
      _exit(p == reinterpret_cast<void*>(-1) ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "another user attached the screen segment";
  }

  // Closing the backend removes the segment.
  b->reset();
  EXPECT_NE(shmctl(ids[0], IPC_STAT, &ds), 0);
}

TEST_F(XShmCapture, MonitorResize) {
  auto b = NewXShmBackend(&clock_);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  auto r = (*b)->grab(1, 0, 12);
  ASSERT_TRUE(r.has_value() && r->image);
  EXPECT_EQ(r->image->W(), 320);
  ASSERT_EQ(testing::RunWithDisplay(xvfb_.display(), "xrandr --setmonitor half 160/100x120/100+0+0 screen >/dev/null"), 0);
  clock_.Advance(SharedBackend::kMinInterval + std::chrono::milliseconds(1));
  auto r2 = (*b)->grab(1, 0, 12);
  ASSERT_TRUE(r2.has_value() && r2->image);
  EXPECT_TRUE(r2->fresh);
  EXPECT_EQ(r2->image->W(), 160);
  EXPECT_EQ(r2->image->H(), 120);
}

TEST(NewBackend, ChoosesSharedMemoryOnLocalDisplay) {
  std::vector<std::string> lines;
  auto old = log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  {
    testing::Xvfb xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    auto b = newBackend();
    ASSERT_TRUE(b);
    EXPECT_TRUE(dynamic_cast<SharedBackend*>(b.get()));
  }
  {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    auto b = newBackend();
    EXPECT_FALSE(dynamic_cast<SharedBackend*>(b.get()));
    EXPECT_EQ(b->count(), 0);
    auto r = b->grab(1, 0, 12);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "capture: cannot open X display");
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
  }
  log::SetSinkForTest(old);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("capture: using XShm+XDamage (1 monitors)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("capture: XShm/XDamage unavailable, falling back to XGetImage"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace orv::capture
