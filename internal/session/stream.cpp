// The streaming loops of an admitted session: JPEG frames in chunks on the
// video channel, or H.264 access units on the video track (or framed on the
// relay's video channel), with the cursor and statistics beside them.
#include <algorithm>
#include <thread>

#include "internal/base/log.h"
#include "internal/encoder/encoder.h"
#include "internal/encoder/yuv.h"
#include "internal/session/session.h"

namespace orv::session {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kChunkBytes = 16000;
constexpr uint64_t kMaxBuffered = 3 * 1024 * 1024;
constexpr int kStillQuality = 92;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::chrono::nanoseconds frameInterval(int fps) {
  if (fps <= 0) fps = 15;
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

bool Session::waitTick(std::chrono::nanoseconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [&] { return stop_.load(); });
}

void Session::startThread(std::function<void()> body) {
  auto self = shared_from_this();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(threads_mu_);
    // Threads that have finished are joined as new ones start, so a long
    // session (stills, delayed closes) does not pile them up.
    std::erase_if(threads_, [&](worker& w) {
      if (!w.done->load()) return false;
      ended.push_back(std::move(w.thread));
      return true;
    });
    threads_.push_back(worker{std::thread([self, body = std::move(body), done] {
                                body();
                                done->store(true);
                              }),
                              done});
  }
  // They have only their captures left to drop, and none holds the last
  // reference to the session (this caller holds one).
  for (auto& t : ended) t.join();
}

void Session::WaitStopped() {
  const auto me = std::this_thread::get_id();
  for (;;) {
    std::vector<worker> ws;
    {
      std::lock_guard lock(threads_mu_);
      ws.swap(threads_);
      // Called from one of the session's own threads: that one stays for
      // the destructor.
      auto self = std::find_if(ws.begin(), ws.end(), [&](const worker& w) { return w.thread.get_id() == me; });
      if (self != ws.end()) {
        threads_.push_back(std::move(*self));
        ws.erase(self);
      }
    }
    if (ws.empty()) return;
    for (auto& w : ws) w.thread.join();
  }
}

void Session::maybeStartStream() {
  bool h264;
  {
    std::lock_guard lock(mu_);
    if (!authed_ || stream_started_ || closed_ || (!video_ && !use_h264_)) return;
    stream_started_ = true;
    h264 = use_h264_;
  }
  startThread([this] { cursorLoop(); });
  startThread([this, h264] {
    if (h264)
      streamH264();
    else
      streamJPEG();
    grabber_->Close();
  });
}

void Session::sendFrame(const capture::Frame& f, bool still) {
  std::shared_ptr<Channel> video;
  {
    std::lock_guard lock(mu_);
    video = video_;
  }
  if (!video) return;
  const size_t n = f.JPEG.size();
  const size_t count = std::max<size_t>(1, (n + kChunkBytes - 1) / kChunkBytes);
  Bytes msg;
  msg.reserve(14 + kChunkBytes);
  for (size_t i = 0; i < count; ++i) {
    const size_t off = i * kChunkBytes;
    const size_t len = std::min(kChunkBytes, n - std::min(n, off));
    msg.assign(14, 0);
    msg[0] = 1;
    put32(&msg[1], f.Seq);
    put16(&msg[5], static_cast<uint32_t>(i));
    put16(&msg[7], static_cast<uint32_t>(count));
    put16(&msg[9], static_cast<uint32_t>(f.W));
    put16(&msg[11], static_cast<uint32_t>(f.H));
    msg[13] = still ? 1 : 0;
    msg.insert(msg.end(), f.JPEG.begin() + static_cast<ptrdiff_t>(off),
               f.JPEG.begin() + static_cast<ptrdiff_t>(off + len));
    if (!video->Send(msg)) return;
  }
}

void Session::streamJPEG() {
  StatsPeriod period;
  int last_x = -1, last_y = -1;
  Clock::time_point last_sent{};  // the zero time: the first capture is forced
  for (;;) {
    Quality q;
    std::shared_ptr<Channel> video;
    {
      std::lock_guard lock(mu_);
      q = quality_;
      video = video_;
    }
    if (!waitTick(frameInterval(q.FPS))) return;
    const auto tick = Clock::now();
    opt_.Services->EnsureInputDesktop();
    if (video && video->BufferedAmount() > kMaxBuffered) continue;

    const bool force = last_sent == Clock::time_point{} || tick - last_sent > 2s;
    auto frame = grabber_->grab(q.Q, force, capture::Rect{}, q.Scale);
    if (!frame) {
      log::Sessionf(SID, "capture: {}", frame.error());
      continue;
    }
    if (*frame) {
      setMeta(**frame);
      sendFrame(**frame, false);
      ++period.frames;
      period.bytes += static_cast<int64_t>((*frame)->JPEG.size());
      last_sent = tick;
    }
    OrderedJson extra;
    extra["capture_ms"] = msSince(tick);
    extra["codec"] = "jpeg";
    cursorAndStats(last_x, last_y, period, extra);
  }
}

void Session::streamH264() {
  StatsPeriod period;
  int last_x = -1, last_y = -1;
  Clock::time_point last_sent{};
  std::unique_ptr<encoder::Encoder> enc;
  std::string enc_name = "-";
  int applied_kbps = 0, applied_fps = 0;
  int64_t encode_ms = 0;
  encoder::I420 yuv;

  for (;;) {
    Quality q;
    bool want_key;
    {
      std::lock_guard lock(mu_);
      q = quality_;
      want_key = want_key_;
      want_key_ = false;
    }
    // A key-frame request taken by this pass stays pending until a key frame
    // has actually been encoded: a pass that ends early hands it on to the
    // next one. Requests made meanwhile are kept as they are.
    struct KeepKeyRequest {
      Session& s;
      bool pending;
      ~KeepKeyRequest() {
        if (!pending) return;
        std::lock_guard lock(s.mu_);
        s.want_key_ = true;
      }
    } keep{*this, want_key};
    const auto interval = frameInterval(q.FPS);
    if (!waitTick(interval)) break;
    const auto tick = Clock::now();
    opt_.Services->EnsureInputDesktop();

    const bool force = want_key || last_sent == Clock::time_point{} || tick - last_sent > 1s;
    auto raw = grabber_->GrabRaw(force, q.Scale);
    if (!raw) {
      log::Sessionf(SID, "capture: {}", raw.error());
      continue;
    }
    if (!raw->ok) {
      OrderedJson extra;
      extra["codec"] = "h264";
      extra["enc"] = enc_name;
      extra["encode_ms"] = encode_ms;
      cursorAndStats(last_x, last_y, period, extra);
      continue;
    }
    const capture::Image& img = *raw->image;
    const int w = img.W() & ~1, h = img.H() & ~1;
    bool key = want_key;
    if (!enc || enc->Size() != encoder::Dim{w, h}) {
      if (enc) enc->Close();
      enc.reset();
      auto made = opt_.Services->NewEncoder(w, h, q.Kbps * 1000, static_cast<float>(q.FPS > 0 ? q.FPS : 15));
      if (!made) {
        log::Sessionf(SID, "encoder: {}", made.error());
        std::this_thread::sleep_for(1s);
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

    const int duration_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
    const auto encode_start = Clock::now();
    const int64_t capture_ms = msSince(tick);
    Result<encoder::Encoded> out;
    if (enc->AcceptsBGRA() && raw->meta.BGRA) {
      out = enc->EncodeBGRA(img.pix, img.stride, duration_ms);
    } else if (auto st = yuv.From(img, raw->meta.BGRA); !st) {
      out = std::unexpected(st.error());
    } else {
      out = enc->Encode(yuv.Y, yuv.U, yuv.V, duration_ms);
    }
    encode_ms = msSince(encode_start);
    if (!out) {
      log::Sessionf(SID, "encode: {}", out.error());
      continue;
    }
    setMeta(raw->meta);
    if (out->key && !out->data.empty()) keep.pending = false;
    if (!out->data.empty()) {
      std::shared_ptr<webrtc::TrackLocalStaticSample> track;
      std::shared_ptr<Channel> video;
      {
        std::lock_guard lock(mu_);
        track = track_;
        video = video_;
      }
      if (track) {
        if (auto st = track->WriteSample(out->data, std::chrono::duration_cast<std::chrono::microseconds>(interval));
            !st)
          log::Sessionf(SID, "write sample: {}", st.error());
      } else if (video) {
        Bytes msg(12);
        msg[0] = 2;
        put32(&msg[1], static_cast<uint32_t>(period.frames + 1));
        msg[5] = out->key ? 1 : 0;
        put16(&msg[6], static_cast<uint32_t>(duration_ms));
        put16(&msg[8], static_cast<uint32_t>(w));
        put16(&msg[10], static_cast<uint32_t>(h));
        msg.insert(msg.end(), out->data.begin(), out->data.end());
        if (auto st = video->Send(msg); !st) log::Sessionf(SID, "relay video: {}", st.error());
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
    cursorAndStats(last_x, last_y, period, extra);
  }
  if (enc) enc->Close();
}

capture::Rect Session::stillRegion(int x0, int y0, int x1, int y1) {
  capture::Meta m = meta();
  if (!(x1 > x0 && y1 > y0 && m.W > 0 && m.H > 0)) return capture::Rect{};
  // In 64 bits, with the result kept well inside 32 bits so that the
  // cropping that follows can take differences without overflow.
  auto bound = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
  auto mapX = [&](int x) { return bound(m.Origin.x + static_cast<int64_t>(x) * m.SrcW / m.W); };
  auto mapY = [&](int y) { return bound(m.Origin.y + static_cast<int64_t>(y) * m.SrcH / m.H); };
  int ax = mapX(x0), bx = mapX(x1), ay = mapY(y0), by = mapY(y1);
  return capture::Rect{{std::min(ax, bx), std::min(ay, by)}, {std::max(ax, bx), std::max(ay, by)}};
}

void Session::sendStill(int x0, int y0, int x1, int y1) {
  capture::Rect r = stillRegion(x0, y0, x1, y1);
  auto frame = grabber_->grab(kStillQuality, true, r, 1.0);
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
  sendCtrl(info);
  sendFrame(f, true);
}

void Session::requestStill(int x0, int y0, int x1, int y1) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    still_next_ = std::array<int, 4>{x0, y0, x1, y1};
    if (still_running_) return;
    still_running_ = true;
  }
  startThread([this] {
    for (;;) {
      std::array<int, 4> r;
      {
        std::lock_guard lock(mu_);
        if (!still_next_ || closed_) {
          still_running_ = false;
          return;
        }
        r = *still_next_;
        still_next_.reset();
      }
      sendStill(r[0], r[1], r[2], r[3]);
    }
  });
}

void Session::cursorLoop() {
  cursor_loop_on_ = true;
  int last_x = -1, last_y = -1;
  while (waitTick(33ms)) sendCursor(last_x, last_y);
  cursor_loop_on_ = false;
}

void Session::sendCursor(int& last_x, int& last_y) {
  if (!injector_) return;
  std::string shape = injector_->CursorShape();
  auto pos = injector_->CursorPos();
  if (!pos.OK) return;
  {
    std::lock_guard lock(shape_mu_);
    if (pos.X == last_x && pos.Y == last_y && shape == last_shape_) return;
  }
  capture::Meta m = meta();
  if (m.SrcW <= 0 || m.SrcH <= 0) return;
  last_x = pos.X;
  last_y = pos.Y;
  {
    std::lock_guard lock(shape_mu_);
    last_shape_ = shape;
  }
  OrderedJson msg;
  msg["t"] = "cursor";
  msg["x"] = static_cast<int64_t>(pos.X - m.Origin.x) * m.W / m.SrcW;
  msg["y"] = static_cast<int64_t>(pos.Y - m.Origin.y) * m.H / m.SrcH;
  if (!shape.empty()) msg["shape"] = shape;
  sendCtrl(msg);
}

void Session::cursorAndStats(int& last_x, int& last_y, StatsPeriod& period, const OrderedJson& extra) {
  if (!cursor_loop_on_) sendCursor(last_x, last_y);
  if (Clock::now() - period.start < 1s) return;
  OrderedJson msg;
  msg["t"] = "stats";
  msg["fps"] = period.frames;
  msg["kbps"] = period.bytes * 8 / 1000;
  msg["relay"] = isRelay();
  for (auto it = extra.begin(); it != extra.end(); ++it) msg[it.key()] = it.value();
  sendCtrl(msg);
  period = StatsPeriod{};
}

}  // namespace orv::session
