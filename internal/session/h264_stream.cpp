// The H.264 stream: the picture encoded at the viewer's rate and bit rate,
// written to the media track (or framed on the relay's "video" channel), an
// intra picture on request until one has actually been encoded.
#include <thread>

#include "internal/base/log.h"
#include "internal/encoder/encoder.h"
#include "internal/encoder/yuv.h"
#include "internal/session/stream.h"

namespace orv::session {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class H264Stream final : public VideoStream {
 public:
  explicit H264Stream(StreamContext ctx) : c_(std::move(ctx)) {}

  void Run() override {
    StatsPeriod period;
    int last_x = -1, last_y = -1;
    Clock::time_point last_sent{};
    std::unique_ptr<encoder::Encoder> enc;
    std::string enc_name = "-";
    int applied_kbps = 0, applied_fps = 0;
    int64_t encode_ms = 0;
    encoder::I420 yuv;
    // The picture (and scale) `yuv` holds; 0: none. A forced frame of an
    // unchanged screen is encoded from it again without a new conversion.
    uint64_t yuv_picture = 0;
    double yuv_scale = 0;

    for (;;) {
      const Quality q = c_.CurrentQuality();
      const bool want_key = c_.KeyFrame.Take();
      // A key-frame request taken by this pass stays pending until a key
      // frame has actually been encoded: a pass that ends early hands it on
      // to the next one. Requests made meanwhile are kept as they are.
      struct KeepKeyRequest {
        KeyFrameRequest& r;
        bool pending;
        ~KeepKeyRequest() {
          if (pending) r.Set();
        }
      } keep{c_.KeyFrame, want_key};
      const auto interval = FrameInterval(q.FPS);
      if (!c_.Stop.Wait(interval)) break;
      const auto tick = Clock::now();
      c_.Platform.EnsureInputDesktop();

      const bool force = want_key || last_sent == Clock::time_point{} || tick - last_sent > 1s;
      auto raw = c_.Grabber.GrabRaw(force, q.Scale);
      if (!raw) {
        log::Sessionf(c_.SID, "capture: {}", raw.error());
        continue;
      }
      if (!raw->ok) {
        OrderedJson extra;
        extra["codec"] = "h264";
        extra["enc"] = enc_name;
        extra["encode_ms"] = encode_ms;
        c_.Reporter.StreamTick(last_x, last_y, period, extra);
        continue;
      }
      const capture::Image& img = *raw->image;
      const int w = img.W() & ~1, h = img.H() & ~1;
      bool key = want_key;
      if (!enc || enc->Size() != encoder::Dim{w, h}) {
        if (enc) enc->Close();
        enc.reset();
        auto made = c_.Platform.NewEncoder(w, h, q.Kbps * 1000, static_cast<float>(q.FPS > 0 ? q.FPS : 15));
        if (!made) {
          log::Sessionf(c_.SID, "encoder: {}", made.error());
          (void)c_.Stop.Wait(1s);
          continue;
        }
        enc = std::move(*made);
        enc_name = enc->Name();
        applied_kbps = q.Kbps;
        applied_fps = q.FPS;
        key = true;
      }
      if (q.Kbps != applied_kbps) enc->SetBitrate(q.Kbps * 1000);
      if (q.FPS != applied_fps) enc->SetFPS(static_cast<float>(q.FPS > 0 ? q.FPS : 15));
      if (key) enc->ForceKeyFrame();
      applied_kbps = q.Kbps;
      applied_fps = q.FPS;

      const int duration_ms =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
      const auto encode_start = Clock::now();
      const int64_t capture_ms = MsSince(tick);
      Result<encoder::Encoded> out;
      if (enc->AcceptsBGRA() && raw->meta.BGRA) {
        out = enc->EncodeBGRA(img.pix, img.stride, duration_ms);
      } else if (raw->picture == yuv_picture && q.Scale == yuv_scale && yuv.W == w && yuv.H == h) {
        out = enc->Encode(yuv.Y, yuv.U, yuv.V, duration_ms);
      } else if (auto st = yuv.From(img, raw->meta.BGRA); !st) {
        yuv_picture = 0;
        out = std::unexpected(st.error());
      } else {
        yuv_picture = raw->picture;
        yuv_scale = q.Scale;
        out = enc->Encode(yuv.Y, yuv.U, yuv.V, duration_ms);
      }
      encode_ms = MsSince(encode_start);
      if (!out) {
        log::Sessionf(c_.SID, "encode: {}", out.error());
        continue;
      }
      c_.Geometry.Set(raw->meta);
      if (out->key && !out->data.empty()) keep.pending = false;
      if (!out->data.empty()) {
        if (c_.Track) {
          if (auto st =
                  c_.Track->WriteSample(out->data, std::chrono::duration_cast<std::chrono::microseconds>(interval));
              !st)
            log::Sessionf(c_.SID, "write sample: {}", st.error());
        } else if (auto video = c_.Video()) {
          Bytes msg(12);
          msg[0] = 2;
          Put32(&msg[1], static_cast<uint32_t>(period.frames + 1));
          msg[5] = out->key ? 1 : 0;
          Put16(&msg[6], static_cast<uint32_t>(duration_ms));
          Put16(&msg[8], static_cast<uint32_t>(w));
          Put16(&msg[10], static_cast<uint32_t>(h));
          msg.insert(msg.end(), out->data.begin(), out->data.end());
          if (auto st = video->Send(msg); !st) log::Sessionf(c_.SID, "relay video: {}", st.error());
        }
        ++period.frames;
        period.bytes += static_cast<int64_t>(out->data.size());
        last_sent = tick;
      }
      OrderedJson extra;
      extra["capture_ms"] = capture_ms;
      extra["encode_ms"] = encode_ms;
      extra["codec"] = "h264";
      extra["enc"] = enc_name;
      c_.Reporter.StreamTick(last_x, last_y, period, extra);
    }
    if (enc) enc->Close();
  }

 private:
  StreamContext c_;
};

}  // namespace

std::unique_ptr<VideoStream> NewH264Stream(StreamContext ctx) { return std::make_unique<H264Stream>(std::move(ctx)); }

}  // namespace orv::session
