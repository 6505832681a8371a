#include "internal/capture/capture.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/capture/pixels.h"
#include "internal/capture/test_util.h"

namespace orv::capture {
namespace {

using testutil::At;
using testutil::DecodeJPEG;
using testutil::Near;
using testutil::RGB;
using testutil::Solid;

// A backend whose monitors and pictures the test sets.
class FakeBackend final : public CaptureBackend {
 public:
  std::vector<Rect> rects;
  std::vector<std::shared_ptr<Image>> pics;  // per monitor; none means no picture
  bool bgra = false;
  std::function<bool(int)> fresh = [](int) { return true; };
  int failMonitor = -1;
  int grabs = 0;
  std::vector<uint64_t> released;

  Rect bounds(int i) override { return i >= 0 && i < static_cast<int>(rects.size()) ? rects[static_cast<size_t>(i)] : Rect{}; }
  void close() override {}
  int count() override { return static_cast<int>(rects.size()); }
  Result<GrabResult> grab(uint64_t, int i, int timeout) override {
    grabs++;
    EXPECT_EQ(timeout, 12);
    if (i == failMonitor) return Fail("capture: broken monitor");
    return GrabResult{pics[static_cast<size_t>(i)], bgra, fresh(i)};
  }
  void release(uint64_t c) override { released.push_back(c); }

  void add(Rect r, RGB c) {
    rects.push_back(r);
    pics.push_back(Solid(r.Dx(), r.Dy(), c, bgra));
  }
};

Rect R(int x0, int y0, int x1, int y1) { return Rect{{x0, y0}, {x1, y1}}; }

TEST(Grabber, CidsAreUniqueAndNonZero) {
  FakeBackend b;
  Grabber g1(&b), g2(&b);
  EXPECT_NE(g1.cid(), 0u);
  EXPECT_GT(g2.cid(), g1.cid());
}

TEST(Grabber, SelectNormalisesModeAndIndex) {
  FakeBackend b;
  b.add(R(0, 0, 100, 100), {1, 2, 3});
  b.add(R(100, 0, 200, 100), {1, 2, 3});
  struct Case {
    const char* mode;
    int id;
    const char* wantMode;
    int wantID;
  } cases[] = {
      {"diagonal", 7, "single", 0}, {"all", 1, "all", 1},     {"ALL", 1, "single", 1},
      {"single", -1, "single", 0},  {"single", 2, "single", 0}, {"", 1, "single", 1},
  };
  Grabber g(&b);
  for (const auto& c : cases) {
    g.Select(c.mode, c.id);
    EXPECT_EQ(g.mode(), c.wantMode) << c.mode << " " << c.id;
    EXPECT_EQ(g.id(), c.wantID) << c.mode << " " << c.id;
  }
}

// Plain (R,G,B,A) pictures are compared by checksum.
TEST(Grabber, ChangeDetectionByChecksum) {
  FakeBackend b;
  b.add(R(0, 0, 64, 48), {10, 20, 30});
  Grabber g(&b);
  g.Select("single", 0);

  auto first = g.GrabRaw(false, 1.0);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ok);
  ASSERT_TRUE(first->image);
  EXPECT_EQ(first->meta, (Meta{64, 48, {0, 0}, 64, 48, false}));

  auto second = g.GrabRaw(false, 1.0);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->ok);
  EXPECT_FALSE(second->image);

  auto forced = g.GrabRaw(true, 1.0);
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(forced->ok);

  b.pics[0] = Solid(64, 48, {10, 20, 31});
  EXPECT_TRUE(g.GrabRaw(false, 1.0)->ok);
  EXPECT_FALSE(g.GrabRaw(false, 1.0)->ok);

  g.Select("single", 0);  // restarts change detection
  EXPECT_TRUE(g.GrabRaw(false, 1.0)->ok);
}

TEST(Grabber, ForcedStillUpdatesChangeState) {
  FakeBackend b;
  b.add(R(0, 0, 32, 32), {0, 0, 0});
  Grabber g(&b);
  g.Select("single", 0);
  ASSERT_TRUE(g.GrabRaw(false, 1.0)->ok);
  b.pics[0] = Solid(32, 32, {200, 0, 0});
  auto still = g.grab(92, true, R(0, 0, 10, 10), 1.0);
  ASSERT_TRUE(still.has_value());
  ASSERT_TRUE(still->has_value());
  // The still already saw the new picture.
  EXPECT_FALSE(g.GrabRaw(false, 1.0)->ok);
}

// Pictures that carry their own freshness (shared-memory backend) skip the checksum.
TEST(Grabber, FreshnessFromBackendForBGRA) {
  FakeBackend b;
  b.bgra = true;
  b.add(R(0, 0, 32, 32), {1, 2, 3});
  bool fresh = true;
  b.fresh = [&](int) { return fresh; };
  Grabber g(&b);
  auto r = g.GrabRaw(false, 1.0);
  ASSERT_TRUE(r->ok);
  EXPECT_TRUE(r->meta.BGRA);
  // Same pixels, but the backend says new: delivered.
  EXPECT_TRUE(g.GrabRaw(false, 1.0)->ok);
  fresh = false;
  EXPECT_FALSE(g.GrabRaw(false, 1.0)->ok);
  EXPECT_TRUE(g.GrabRaw(true, 1.0)->ok);
}

TEST(Grabber, NoPictureGivesNothing) {
  FakeBackend b;
  b.rects.push_back(R(0, 0, 32, 32));
  b.pics.push_back(nullptr);
  Grabber g(&b);
  auto r = g.GrabRaw(true, 1.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
  auto f = g.grab(50, true, Rect{}, 1.0);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->has_value());
}

TEST(Grabber, BackendErrorsPassUnchanged) {
  FakeBackend b;
  b.add(R(0, 0, 32, 32), {1, 2, 3});
  b.add(R(32, 0, 64, 32), {1, 2, 3});
  b.failMonitor = 0;
  Grabber g(&b);
  auto r = g.GrabRaw(true, 1.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "capture: broken monitor");

  // In "all" mode the first failing monitor aborts the composition.
  g.Select("all", 0);
  b.grabs = 0;
  auto f = g.grab(50, true, Rect{}, 1.0);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "capture: broken monitor");
  EXPECT_EQ(b.grabs, 1);

  // No frame was produced, so the first real one is number 1.
  b.failMonitor = -1;
  auto ok = g.grab(50, true, Rect{}, 1.0);
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->Seq, 1u);
}

TEST(Grabber, AllWithoutMonitorsIsAnError) {
  FakeBackend b;
  Grabber g(&b);
  g.Select("all", 0);
  auto r = g.GrabRaw(true, 1.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "capture: no monitors");
}

TEST(Grabber, ScaledSizes) {
  struct Case {
    int w, h;
    double scale;
    int wantW, wantH;
  } cases[] = {
      {1366, 768, 0.5, 682, 384},
      {1366, 768, 0.999, 1366, 768},
      {1366, 768, 1.0, 1366, 768},
      {1366, 768, 0.001, 16, 16},
      {1366, 768, -2.0, 16, 16},
      {1366, 768, std::numeric_limits<double>::quiet_NaN(), 1366, 768},
      {1366, 768, 0.9989, 1364, 766},
      {101, 51, 0.5, 50, 24},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    b.add(R(0, 0, c.w, c.h), {9, 9, 9});
    Grabber g(&b);
    auto r = g.GrabRaw(true, c.scale);
    ASSERT_TRUE(r.has_value() && r->ok);
    EXPECT_EQ(r->meta.W, c.wantW) << c.scale;
    EXPECT_EQ(r->meta.H, c.wantH) << c.scale;
    EXPECT_EQ(r->image->W(), c.wantW);
    // The source area does not change with scaling.
    EXPECT_EQ(r->meta.SrcW, c.w);
    EXPECT_EQ(r->meta.SrcH, c.h);
  }
}

// Bilinear: target centres map to (t + 0.5) * src / dst - 0.5, clamped at the edges.
TEST(Pixels, BilinearRule) {
  // Halving averages each 2 x 2 block.
  Image src;
  src.Reset(64, 2);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 64; x++)
      for (int c = 0; c < 4; c++) src.Row(y)[x * 4 + c] = static_cast<uint8_t>(x * 4 + c);
  Image dst;
  dst.Reset(32, 1);
  ScaleInto(src, dst, dst.rect);
  for (int x = 0; x < 32; x++)
    for (int c = 0; c < 4; c++) EXPECT_EQ(dst.Row(0)[x * 4 + c], 8 * x + 2 + c) << x << "/" << c;

  // Enlarging 2 -> 4: edges clamp, inner pixels blend 3:1.
  Image two;
  two.Reset(2, 1);
  two.pix = {0, 0, 0, 0, 200, 100, 40, 255};
  Image four;
  four.Reset(4, 1);
  ScaleInto(two, four, four.rect);
  const uint8_t want[] = {0, 0, 0, 0, 50, 25, 10, 64, 150, 75, 30, 191, 200, 100, 40, 255};
  for (int i = 0; i < 16; i++) EXPECT_EQ(four.pix[static_cast<size_t>(i)], want[i]) << i;
}

TEST(Pixels, ChecksumsAgree) {
  std::vector<uint8_t> data(3 << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  uint32_t want = crc32Zlib(data.data(), data.size());
  EXPECT_EQ(crc32Deflate(data.data(), data.size()), want);
  EXPECT_EQ(crc32(data.data(), data.size()), want);  // split over threads
  EXPECT_EQ(crc32(data.data(), 1000), crc32Zlib(data.data(), 1000));
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

TEST(Grabber, AllMonitorsCanvas) {
  FakeBackend b;
  b.add(R(-1920, 0, 0, 1080), {255, 0, 0});
  b.add(R(0, 0, 2560, 1440), {0, 0, 255});
  Grabber g(&b);
  g.Select("all", 0);
  auto r = g.GrabRaw(false, 1.0);
  ASSERT_TRUE(r.has_value() && r->ok);
  EXPECT_EQ(r->meta, (Meta{4480, 1440, {-1920, 0}, 4480, 1440, false}));
  const Image& img = *r->image;
  EXPECT_TRUE(Near(At(img, 0, 0), {255, 0, 0}, 0));
  EXPECT_TRUE(Near(At(img, 1919, 1079), {255, 0, 0}, 0));
  EXPECT_TRUE(Near(At(img, 1920, 0), {0, 0, 255}, 0));
  EXPECT_TRUE(Near(At(img, 4479, 1439), {0, 0, 255}, 0));
  EXPECT_TRUE(Near(At(img, 100, 1200), {0, 0, 0}, 0));  // below the first monitor

  // Unchanged: nothing; one monitor changes: the canvas comes again.
  EXPECT_FALSE(g.GrabRaw(false, 1.0)->ok);
  testutil::Fill(*b.pics[1], R(10, 10, 20, 20), {0, 255, 0});
  auto again = g.GrabRaw(false, 1.0);
  ASSERT_TRUE(again->ok);
  EXPECT_TRUE(Near(At(*again->image, 1930, 10), {0, 255, 0}, 0));
}

TEST(Grabber, CanvasScalesMismatchedPicturesAndAndsBGRA) {
  FakeBackend b;
  b.bgra = true;
  b.rects = {R(0, 0, 100, 50), R(100, 0, 200, 50)};
  // The second monitor's picture is half size: it is stretched into place.
  b.pics = {Solid(100, 50, {10, 20, 30}, true), Solid(50, 25, {200, 100, 0}, true)};
  bool fresh = true;
  b.fresh = [&](int) { return fresh; };
  Grabber g(&b);
  g.Select("all", 0);
  auto r = g.GrabRaw(false, 1.0);
  ASSERT_TRUE(r->ok);
  EXPECT_TRUE(r->meta.BGRA);
  EXPECT_TRUE(Near(At(*r->image, 199, 49, true), {200, 100, 0}, 0));
  EXPECT_TRUE(Near(At(*r->image, 99, 49, true), {10, 20, 30}, 0));
  // Freshness comes from the backend: nothing fresh, nothing delivered.
  fresh = false;
  EXPECT_FALSE(g.GrabRaw(false, 1.0)->ok);
}

TEST(Grabber, CropStill) {
  FakeBackend b;
  b.add(R(0, 0, 640, 480), {0, 0, 0});
  testutil::Fill(*b.pics[0], R(100, 100, 300, 200), {0, 200, 0});
  Grabber g(&b);

  auto f = g.grab(92, true, R(100, 100, 300, 200), 1.0);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ(static_cast<Meta>(**f), (Meta{200, 100, {100, 100}, 200, 100, false}));
  Image dec = DecodeJPEG((*f)->JPEG);
  ASSERT_EQ(dec.W(), 200);
  ASSERT_EQ(dec.H(), 100);
  EXPECT_TRUE(Near(At(dec, 0, 0), {0, 200, 0}, 8));
  EXPECT_TRUE(Near(At(dec, 199, 99), {0, 200, 0}, 8));

  auto half = g.grab(92, true, R(100, 100, 300, 200), 0.5);
  ASSERT_TRUE(half.has_value() && half->has_value());
  EXPECT_EQ(static_cast<Meta>(**half), (Meta{100, 50, {100, 100}, 200, 100, false}));

  // A rectangle off the picture gives no frame and no error.
  auto off = g.grab(92, true, R(5000, 5000, 5100, 5100), 1.0);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->has_value());
}

TEST(CropFrame, Geometry) {
  Image img;
  img.Reset(960, 540);  // a 1920 x 1080 monitor at (-1920, 0) scaled by 0.5
  Meta m{960, 540, {-1920, 0}, 1920, 1080, true};
  struct Case {
    Rect r;
    bool some;
    Meta want;
  } cases[] = {
      {R(-1820, 100, -1620, 200), true, {100, 50, {-1820, 100}, 200, 100, true}},
      {R(-1620, 200, -1820, 100), true, {100, 50, {-1820, 100}, 200, 100, true}},  // corners swapped
      {R(-2000, -50, -1900, 50), true, {10, 25, {-1920, 0}, 20, 50, true}},        // clipped at the edges
      {R(0, 0, 100, 100), false, {}},
  };
  for (const auto& c : cases) {
    auto out = cropFrame(img, m, c.r);
    ASSERT_EQ(out.has_value(), c.some) << c.r.min.x;
    if (!out) continue;
    EXPECT_EQ(out->meta, c.want) << c.r.min.x;
    EXPECT_EQ(out->image.W(), c.want.W);
  }
  EXPECT_FALSE(cropFrame(img, Meta{0, 540, {0, 0}, 1920, 1080, false}, R(0, 0, 10, 10)).has_value());
}

TEST(Grabber, BGRAJpegHasRightColours) {
  FakeBackend b;
  b.bgra = true;
  b.add(R(0, 0, 64, 32), {255, 0, 0});
  testutil::Fill(*b.pics[0], R(32, 0, 64, 32), {0, 0, 255}, true);
  Grabber g(&b);
  auto f = g.grab(90, false, Rect{}, 1.0);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_TRUE((*f)->BGRA);
  Image dec = DecodeJPEG((*f)->JPEG);
  ASSERT_EQ(dec.W(), 64);
  EXPECT_TRUE(Near(At(dec, 8, 16), {255, 0, 0}, 12));
  EXPECT_TRUE(Near(At(dec, 56, 16), {0, 0, 255}, 12));
}

TEST(Grabber, SeqCountsProducedFramesAndQualityIsClamped) {
  FakeBackend b;
  b.add(R(0, 0, 64, 64), {100, 100, 100});
  Grabber g(&b);
  std::vector<uint32_t> seqs;
  for (int q : {0, 500, 50}) {
    auto f = g.grab(q, false, Rect{}, 1.0);
    ASSERT_TRUE(f.has_value());
    if (*f) {
      EXPECT_FALSE(DecodeJPEG((*f)->JPEG).pix.empty());
      seqs.push_back((*f)->Seq);
    }
  }
  // Only the first call had a change.
  EXPECT_EQ(seqs, std::vector<uint32_t>{1});
  auto f = g.grab(-3, true, Rect{}, 1.0);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->Seq, 2u);
}

// A picture handed out stays intact while the grabber goes on.
TEST(Grabber, ReturnedPicturesAreNotOverwritten) {
  FakeBackend b;
  b.add(R(0, 0, 64, 64), {10, 10, 10});
  Grabber g(&b);
  auto first = g.GrabRaw(true, 0.5);
  ASSERT_TRUE(first->ok);
  b.pics[0] = Solid(64, 64, {250, 250, 250});
  auto second = g.GrabRaw(true, 0.5);
  ASSERT_TRUE(second->ok);
  EXPECT_TRUE(Near(At(*first->image, 5, 5), {10, 10, 10}, 0));
  EXPECT_TRUE(Near(At(*second->image, 5, 5), {250, 250, 250}, 0));
  // Once released, the scaled buffer is reused.
  const Image* addr = second->image.get();
  first = {};
  second = {};
  auto third = g.GrabRaw(true, 0.5);
  EXPECT_EQ(third->image.get(), addr);
}

// Forced grabs of an unchanged screen name the same picture, so that what
// was made from it (the scaled copy, a conversion, a JPEG) is reused; every
// change, and every Select, names a new one.
TEST(Grabber, PictureNumbersFollowChanges) {
  for (bool bgra : {true, false}) {
    SCOPED_TRACE(bgra ? "bgra" : "rgba");
    FakeBackend b;
    b.bgra = bgra;
    b.add(R(0, 0, 64, 64), {10, 10, 10});
    bool fresh = true;
    b.fresh = [&](int) { return fresh; };
    Grabber g(&b);
    auto first = g.GrabRaw(false, 0.5);
    ASSERT_TRUE(first->ok);
    const uint64_t p1 = first->picture;
    EXPECT_NE(p1, 0u);
    first = {};
    fresh = false;
    auto again = g.GrabRaw(true, 0.5);
    ASSERT_TRUE(again->ok);
    EXPECT_EQ(again->picture, p1);
    EXPECT_TRUE(Near(At(*again->image, 5, 5), {10, 10, 10}, 0));
    // Another scale of the same picture is scaled anew.
    auto other = g.GrabRaw(true, 0.25);
    ASSERT_TRUE(other->ok);
    EXPECT_EQ(other->image->W(), 16);
    again = {};
    other = {};

    b.pics[0] = Solid(64, 64, {250, 250, 250}, bgra);
    fresh = true;
    auto changed = g.GrabRaw(true, 0.5);
    ASSERT_TRUE(changed->ok);
    EXPECT_NE(changed->picture, p1);
    EXPECT_TRUE(Near(At(*changed->image, 5, 5), {250, 250, 250}, 0));
    const uint64_t p2 = changed->picture;
    changed = {};

    g.Select("single", 0);
    fresh = false;
    auto selected = g.GrabRaw(true, 0.5);
    ASSERT_TRUE(selected->ok);
    EXPECT_NE(selected->picture, p2);
    EXPECT_TRUE(Near(At(*selected->image, 5, 5), {250, 250, 250}, 0));
  }
}

// A forced frame of an unchanged picture repeats the last JPEG under a new
// Seq; other settings, a change or a still in between encode anew.
TEST(Grabber, ForcedFrameOfUnchangedPictureRepeatsJpeg) {
  FakeBackend b;
  b.bgra = true;
  b.add(R(0, 0, 64, 64), {200, 40, 40});
  bool fresh = true;
  b.fresh = [&](int) { return fresh; };
  Grabber g(&b);
  auto f1 = g.grab(80, false, Rect{}, 1.0);
  ASSERT_TRUE(f1.has_value() && f1->has_value());
  fresh = false;
  auto f2 = g.grab(80, true, Rect{}, 1.0);
  ASSERT_TRUE(f2.has_value() && f2->has_value());
  EXPECT_EQ((*f2)->JPEG, (*f1)->JPEG);
  EXPECT_EQ((*f2)->Seq, (*f1)->Seq + 1);
  EXPECT_EQ((*f2)->W, 64);

  // A still (cropped, its own quality) does not disturb the kept frame.
  auto still = g.grab(92, true, R(0, 0, 32, 32), 1.0);
  ASSERT_TRUE(still.has_value() && still->has_value());
  EXPECT_EQ((*still)->W, 32);
  auto f3 = g.grab(80, true, Rect{}, 1.0);
  ASSERT_TRUE(f3.has_value() && f3->has_value());
  EXPECT_EQ((*f3)->JPEG, (*f1)->JPEG);

  // Another quality: encoded again.
  auto f4 = g.grab(20, true, Rect{}, 1.0);
  ASSERT_TRUE(f4.has_value() && f4->has_value());
  EXPECT_NE((*f4)->JPEG, (*f1)->JPEG);

  // A new picture: encoded again, with its colours.
  b.pics[0] = Solid(64, 64, {40, 40, 200}, true);
  fresh = true;
  auto f5 = g.grab(20, false, Rect{}, 1.0);
  ASSERT_TRUE(f5.has_value() && f5->has_value());
  EXPECT_TRUE(Near(At(DecodeJPEG((*f5)->JPEG), 10, 10), {40, 40, 200}, 12));
}

TEST(Grabber, CloseReleasesConsumer) {
  FakeBackend b;
  b.add(R(0, 0, 16, 16), {0, 0, 0});
  uint64_t cid;
  {
    Grabber g(&b);
    cid = g.cid();
    g.Close();
    EXPECT_EQ(b.released, std::vector<uint64_t>{cid});
  }
  EXPECT_EQ(b.released.back(), cid);
}

TEST(Monitors, ListNamesAndJson) {
  FakeBackend b;
  for (int i = 0; i < 10; i++) b.rects.push_back(R(i * 100 - 300, 0, i * 100 - 200, 50));
  auto ms = ListMonitors(b);
  ASSERT_EQ(ms.size(), 10u);
  EXPECT_EQ(ms[9].Name, "Display 10");
  EXPECT_EQ(ms[0].Name, "Display 1");
  EXPECT_EQ(ms[0].X, -300);
  EXPECT_EQ(ms[0].W, 100);
  EXPECT_FALSE(ms[0].Primary);
  EXPECT_TRUE(ms[3].Primary);
  nlohmann::json j = ms[3];
  EXPECT_EQ(j.dump(), R"({"h":50,"id":3,"name":"Display 4","primary":true,"w":100,"x":0,"y":0})");
}

}  // namespace
}  // namespace orv::capture
