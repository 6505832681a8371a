// The states shared by the streams, the JPEG chunk format and the stills.
#include <algorithm>

#include "internal/session/stream.h"

namespace orv::session {
namespace {

constexpr size_t kChunkBytes = 16000;
constexpr int kStillQuality = 92;

}  // namespace

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::chrono::nanoseconds FrameInterval(int fps) {
  if (fps <= 0) fps = 15;
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

bool StopSignal::Wait(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void StopSignal::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

capture::Meta FrameGeometry::Get() {
  std::lock_guard lock(mu_);
  return meta_;
}

void FrameGeometry::Set(const capture::Meta& m) {
  std::lock_guard lock(mu_);
  meta_ = m;
}

void KeyFrameRequest::Set() {
  std::lock_guard lock(mu_);
  want_ = true;
}

bool KeyFrameRequest::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(want_, false);
}

void SendJpegFrame(Channel& video, const capture::Frame& f, bool still) {
  const size_t n = f.JPEG.size();
  const size_t count = std::max<size_t>(1, (n + kChunkBytes - 1) / kChunkBytes);
  Bytes msg;
  msg.reserve(14 + kChunkBytes);
  for (size_t i = 0; i < count; ++i) {
    const size_t off = i * kChunkBytes;
    const size_t len = std::min(kChunkBytes, n - std::min(n, off));
    msg.assign(14, 0);
    msg[0] = 1;
    Put32(&msg[1], f.Seq);
    Put16(&msg[5], static_cast<uint32_t>(i));
    Put16(&msg[7], static_cast<uint32_t>(count));
    Put16(&msg[9], static_cast<uint32_t>(f.W));
    Put16(&msg[11], static_cast<uint32_t>(f.H));
    msg[13] = still ? 1 : 0;
    msg.insert(msg.end(), f.JPEG.begin() + static_cast<ptrdiff_t>(off),
               f.JPEG.begin() + static_cast<ptrdiff_t>(off + len));
    if (!video.Send(msg)) return;
  }
}

capture::Rect StillRegion(const capture::Meta& m, int x0, int y0, int x1, int y1) {
  if (!(x1 > x0 && y1 > y0 && m.W > 0 && m.H > 0)) return capture::Rect{};
  // In 64 bits, with the result kept well inside 32 bits so that the
  // cropping that follows can take differences without overflow.
  auto bound = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
  auto map_x = [&](int x) { return bound(m.Origin.x + static_cast<int64_t>(x) * m.SrcW / m.W); };
  auto map_y = [&](int y) { return bound(m.Origin.y + static_cast<int64_t>(y) * m.SrcH / m.H); };
  int ax = map_x(x0), bx = map_x(x1), ay = map_y(y0), by = map_y(y1);
  return capture::Rect{{std::min(ax, bx), std::min(ay, by)}, {std::max(ax, bx), std::max(ay, by)}};
}

Stills::Stills(capture::Grabber& grabber, FrameGeometry& geometry, StopSignal& stop, SendCtrl send_ctrl,
               std::function<std::shared_ptr<Channel>()> video, StartThread start_thread)
    : grabber_(grabber),
      geometry_(geometry),
      stop_(stop),
      send_ctrl_(std::move(send_ctrl)),
      video_(std::move(video)),
      start_thread_(std::move(start_thread)) {}

void Stills::Take(int x0, int y0, int x1, int y1) {
  capture::Rect r = StillRegion(geometry_.Get(), x0, y0, x1, y1);
  auto frame = grabber_.grab(kStillQuality, true, r, 1.0);
  if (!frame || !*frame) return;
  const capture::Frame& f = **frame;
  OrderedJson info;
  info["t"] = "still_info";
  info["x"] = f.Origin.x;
  info["y"] = f.Origin.y;
  info["w"] = f.W;
  info["h"] = f.H;
  info["src_w"] = f.SrcW;
  info["src_h"] = f.SrcH;
  send_ctrl_(info);
  if (auto video = video_()) SendJpegFrame(*video, f, true);
}

void Stills::Request(int x0, int y0, int x1, int y1) {
  {
    std::lock_guard lock(mu_);
    if (stop_.Stopped()) return;
    next_ = std::array<int, 4>{x0, y0, x1, y1};
    if (running_) return;
    running_ = true;
  }
  start_thread_([this] {
    for (;;) {
      std::array<int, 4> r;
      {
        std::lock_guard lock(mu_);
        if (!next_ || stop_.Stopped()) {
          running_ = false;
          return;
        }
        r = *next_;
        next_.reset();
      }
      Take(r[0], r[1], r[2], r[3]);
    }
  });
}

}  // namespace orv::session
