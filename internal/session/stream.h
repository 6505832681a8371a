// Video for an admitted viewer: the VideoStream interface and its two
// implementations (JPEG frames in chunks on the "video" channel; H.264 access
// units on the media track, or framed on the relay's "video" channel), the
// stills a viewer asks for, and the small shared states they use.
//
// Threads: a stream's Run is the body of one session thread and returns when
// the session's StopSignal fires. FrameGeometry, KeyFrameRequest and
// StopSignal are thread-safe (each guards its state with its own mutex).
// Stills::Request runs on the WebRTC callback thread and takes the stills on
// a session thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/capture/capture.h"
#include "internal/session/channel.h"
#include "internal/session/platform.h"
#include "internal/session/reporters.h"
#include "internal/session/types.h"
#include "internal/webrtc/webrtc.h"

namespace orv::session {

// Ends the session's loops: Wait sleeps for d unless the signal fires first.
class StopSignal {
 public:
  // False once stopped (at once or during the wait).
  bool Wait(std::chrono::nanoseconds d);
  void Stop();
  bool Stopped();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The geometry of the last frame streamed: it maps input, the cursor and
// still rectangles between frame and desktop pixels.
class FrameGeometry {
 public:
  capture::Meta Get();
  void Set(const capture::Meta& m);

 private:
  std::mutex mu_;
  capture::Meta meta_;
};

// A pending request for an intra picture (picture loss, "keyframe", "select").
class KeyFrameRequest {
 public:
  void Set();
  // The request, cleared.
  bool Take();

 private:
  std::mutex mu_;
  bool want_ = false;
};

// Sends one JPEG frame on the channel in chunks of at most 16000 bytes, each
// with the 14-byte header (1, seq, index, count, width, height, still).
void SendJpegFrame(Channel& video, const capture::Frame& f, bool still);

// Big-endian fields of the binary frame headers.
void Put16(uint8_t* p, uint32_t v);
void Put32(uint8_t* p, uint32_t v);
// The pause between passes at `fps` frames per second (15 when not positive).
std::chrono::nanoseconds FrameInterval(int fps);
// Whole milliseconds from `t` to now.
int64_t MsSince(std::chrono::steady_clock::time_point t);

// The desktop rectangle of a still asked for in frame pixels (x0,y0)-(x1,y1);
// empty (the whole area) when the rectangle or the geometry is empty.
capture::Rect StillRegion(const capture::Meta& m, int x0, int y0, int x1, int y1);

// What a stream works with. The references must outlive the stream.
struct StreamContext {
  std::string SID;
  capture::Grabber& Grabber;
  PlatformServices& Platform;
  StopSignal& Stop;
  FrameGeometry& Geometry;
  KeyFrameRequest& KeyFrame;
  CursorStats& Reporter;
  std::function<Quality()> CurrentQuality;
  // The "video" channel as it is now (null while there is none).
  std::function<std::shared_ptr<Channel>()> Video;
  // The H.264 media track; null for JPEG and on the relay.
  std::shared_ptr<webrtc::TrackLocalStaticSample> Track;
};

class VideoStream {
 public:
  virtual ~VideoStream() = default;
  // Streams until the stop signal; closes what it opened (the encoder) on
  // the way out. Called once, on a session thread.
  virtual void Run() = 0;
};

std::unique_ptr<VideoStream> NewJpegStream(StreamContext ctx);
std::unique_ptr<VideoStream> NewH264Stream(StreamContext ctx);

// Stills: full-quality JPEG pictures of a rectangle, sent as "still_info" on
// "ctrl" and the chunks on "video". One is taken at a time; a request made
// while one is being taken replaces any other waiting one.
class Stills {
 public:
  using SendCtrl = std::function<void(const OrderedJson&)>;
  using StartThread = std::function<void(std::function<void()>)>;
  // grabber, geometry, stop: must outlive this object.
  Stills(capture::Grabber& grabber, FrameGeometry& geometry, StopSignal& stop, SendCtrl send_ctrl,
         std::function<std::shared_ptr<Channel>()> video, StartThread start_thread);

  // Asks for the still of frame rectangle (x0,y0)-(x1,y1).
  void Request(int x0, int y0, int x1, int y1);
  // Takes one still now, on the calling thread.
  void Take(int x0, int y0, int x1, int y1);

 private:
  capture::Grabber& grabber_;
  FrameGeometry& geometry_;
  StopSignal& stop_;
  const SendCtrl send_ctrl_;
  const std::function<std::shared_ptr<Channel>()> video_;
  const StartThread start_thread_;

  std::mutex mu_;  // guards the two below
  bool running_ = false;
  std::optional<std::array<int, 4>> next_;
};

}  // namespace orv::session
