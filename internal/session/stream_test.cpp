// The stream parts on their own: the JPEG chunk format, still rectangles and
// the still taker, over the fake screen.
#include "internal/session/stream.h"

#include <gtest/gtest.h>

#include "internal/session/fake_platform.h"
#include "tests/support/wait.h"

namespace orv::session {
namespace {

class RecordingChannel final : public Channel {
 public:
  uint64_t BufferedAmount() override { return 0; }
  Status Send(ByteView data) override {
    std::lock_guard lock(mu);
    binary.emplace_back(data.begin(), data.end());
    return {};
  }
  Status SendText(std::string_view) override { return {}; }
  std::vector<Bytes> Binary() {
    std::lock_guard lock(mu);
    return binary;
  }
  std::mutex mu;
  std::vector<Bytes> binary;
};

TEST(VideoStream, JpegChunkFormat) {
  for (size_t size : {size_t{16000}, size_t{16001}}) {
    RecordingChannel video;
    capture::Frame f;
    f.W = 640;
    f.H = 360;
    f.Seq = 0x01020304;
    f.JPEG.resize(size, 0xAB);
    SendJpegFrame(video, f, size == 16001);
    auto chunks = video.Binary();
    ASSERT_EQ(chunks.size(), size == 16000 ? 1u : 2u);
    for (size_t i = 0; i < chunks.size(); ++i) {
      const Bytes& c = chunks[i];
      EXPECT_EQ(c[0], 1);
      EXPECT_EQ((Bytes{c[1], c[2], c[3], c[4]}), (Bytes{1, 2, 3, 4}));
      EXPECT_EQ(c[5] << 8 | c[6], static_cast<int>(i));
      EXPECT_EQ(c[7] << 8 | c[8], static_cast<int>(chunks.size()));
      EXPECT_EQ(c[9] << 8 | c[10], 640);
      EXPECT_EQ(c[11] << 8 | c[12], 360);
      EXPECT_EQ(c[13], size == 16001 ? 1 : 0);
    }
    EXPECT_EQ(chunks[0].size(), 14u + 16000u);
    if (size == 16001) {
      EXPECT_EQ(chunks[1].size(), 14u + 1u);
    }
  }
}

TEST(VideoStream, StillRegionMapsFrameToDesktopWithoutOverflow) {
  constexpr int kLo = INT32_MIN / 2, kHi = INT32_MAX / 2;
  struct Case {
    capture::Meta meta;
    int x0, y0, x1, y1;
    capture::Rect want;
  } cases[] = {
      {{100, 50, {-200, 10}, 400, 200, false}, 10, 10, 20, 30, {{-160, 50}, {-120, 130}}},
      {{100, 50, {-200, 10}, 400, 200, false}, 10, 10, 10, 30, {}},  // empty: the whole area
      {{}, 10, 10, 20, 30, {}},                                      // no geometry yet
      {{1, 1, {INT32_MIN + 1, INT32_MAX - 1}, INT32_MAX, INT32_MAX, false},
       INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, {{kLo, kLo}, {kHi, kHi}}},
      {{INT32_MAX, INT32_MAX, {INT32_MAX, INT32_MIN}, 1, 1, false}, 0, 0, INT32_MAX, INT32_MAX,
       {{kHi, kLo}, {kHi, kLo}}},
      {{100, 50, {-200, 10}, 400, 200, false}, -10, 0, INT32_MAX, 5, {{-240, 10}, {kHi, 30}}},
  };
  for (const auto& c : cases) EXPECT_EQ(StillRegion(c.meta, c.x0, c.y0, c.x1, c.y1), c.want);
}

// A still taker over the fake screen whose threads the test joins.
struct StillRig {
  StillRig()
      : grabber(&screen),
        stills(grabber, geometry, stop, [this](const OrderedJson& m) { record(m); }, [this] { return video; },
               [this](std::function<void()> body) { threads.emplace_back(std::move(body)); }) {}
  ~StillRig() {
    stop.Stop();
    for (auto& t : threads) t.join();
  }
  void record(const OrderedJson& m) {
    std::lock_guard lock(mu);
    ctrl.push_back(m);
  }
  size_t Infos() {
    std::lock_guard lock(mu);
    return ctrl.size();
  }
  FakeScreen screen;
  capture::Grabber grabber;
  FrameGeometry geometry;
  StopSignal stop;
  std::shared_ptr<RecordingChannel> video = std::make_shared<RecordingChannel>();
  std::mutex mu;
  std::vector<OrderedJson> ctrl;
  std::vector<std::thread> threads;
  Stills stills;
};

TEST(Stills, WholeAreaAtFullScaleLeavesTheStreamGeometry) {
  StillRig r;
  r.stills.Take(0, 0, 0, 0);
  ASSERT_EQ(r.ctrl.size(), 1u);
  EXPECT_EQ(Json::parse(r.ctrl[0].dump()),
            (Json{{"t", "still_info"}, {"x", 0}, {"y", 0}, {"w", 64}, {"h", 48}, {"src_w", 64}, {"src_h", 48}}));
  auto chunks = r.video->Binary();
  ASSERT_FALSE(chunks.empty());
  for (const auto& c : chunks) EXPECT_EQ(c[13], 1);
  EXPECT_EQ(chunks[0][9] << 8 | chunks[0][10], 64);
  EXPECT_EQ(r.geometry.Get().W, 0);  // a still does not change the streamed geometry
}

TEST(Stills, RequestsWhileOneIsTakenAreCoalesced) {
  StillRig r;
  r.screen.Hold();
  r.stills.Request(0, 0, 0, 0);
  ASSERT_TRUE(r.screen.WaitGrabs(1));
  for (int i = 0; i < 20; ++i) r.stills.Request(0, 0, 0, 0);
  r.screen.Release();
  // The one being taken, then the latest of those asked for meanwhile, on
  // the one thread started.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return r.Infos() >= 2; }));
  ASSERT_EQ(r.threads.size(), 1u);
  r.threads[0].join();
  r.threads.clear();
  EXPECT_EQ(r.Infos(), 2u);
  EXPECT_EQ(r.screen.Grabs(), 2);
}

}  // namespace
}  // namespace orv::session
