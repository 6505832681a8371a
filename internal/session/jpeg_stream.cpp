// The JPEG stream: a frame when the picture changed (and at least every two
// seconds), in chunks on the "video" channel, skipped while the channel's
// buffer is full.
#include "internal/base/log.h"
#include "internal/session/stream.h"

namespace orv::session {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kMaxBuffered = 3 * 1024 * 1024;

class JpegStream final : public VideoStream {
 public:
  explicit JpegStream(StreamContext ctx) : c_(std::move(ctx)) {}

  void Run() override {
    StatsPeriod period;
    int last_x = -1, last_y = -1;
    Clock::time_point last_sent{};  // the zero time: the first capture is forced
    for (;;) {
      const Quality q = c_.CurrentQuality();
      std::shared_ptr<Channel> video = c_.Video();
      if (!c_.Stop.Wait(FrameInterval(q.FPS))) return;
      const auto tick = Clock::now();
      c_.Platform.EnsureInputDesktop();
      if (video && video->BufferedAmount() > kMaxBuffered) continue;

      const bool force = last_sent == Clock::time_point{} || tick - last_sent > 2s;
      auto frame = c_.Grabber.grab(q.Q, force, capture::Rect{}, q.Scale);
      if (!frame) {
        log::Sessionf(c_.SID, "capture: {}", frame.error());
        continue;
      }
      if (*frame) {
        c_.Geometry.Set(**frame);
        if (auto v = c_.Video()) SendJpegFrame(*v, **frame, false);
        ++period.frames;
        period.bytes += static_cast<int64_t>((*frame)->JPEG.size());
        last_sent = tick;
      }
      OrderedJson extra;
      extra["capture_ms"] = MsSince(tick);
      extra["codec"] = "jpeg";
      c_.Reporter.StreamTick(last_x, last_y, period, extra);
    }
  }

 private:
  StreamContext c_;
};

}  // namespace

std::unique_ptr<VideoStream> NewJpegStream(StreamContext ctx) { return std::make_unique<JpegStream>(std::move(ctx)); }

}  // namespace orv::session
