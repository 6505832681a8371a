// What a session uses of the device it runs on, behind one interface: the
// capture backend its grabbers read, the injector that applies viewer input,
// the keyboard layout reported to viewers, the H.264 encoder choice and the
// device clipboard. More services (file access, audio) join here as they
// land, each as a method of PlatformServices with a fake beside it in
// fake_platform.h.
//
// Threads: a PlatformServices object is made on the signaling thread and
// handed to one or more sessions; each method says which of a session's
// threads calls it. Implementations are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/capture/backend.h"
#include "internal/clip/clip.h"
#include "internal/encoder/encoder.h"
#include "internal/input/input.h"

namespace orv::session {

// How a session sends video: H.264 on a media track (JPEG when the offer has
// no video or the track cannot be added) or JPEG frames on the "video"
// channel. Text form as configured: "h264", "jpeg".
enum class VideoMode { H264, Jpeg };
// "jpeg" (exactly) is Jpeg; anything else, the empty text included, is H264.
VideoMode ParseVideoMode(std::string_view text);
std::string_view VideoModeName(VideoMode m);

// The keyboard layout as told to a viewer in "auth_ok": "layout" ("jis" or
// "us") and "layout_name".
struct KeyboardLayoutReport {
  std::string Layout;
  std::string Name;
  friend bool operator==(const KeyboardLayoutReport&, const KeyboardLayoutReport&) = default;
};

class PlatformServices {
 public:
  virtual ~PlatformServices() = default;

  // The backend this session's grabbers read. It outlives every session made
  // with these services. Called on the signaling thread (at creation), on the
  // WebRTC callback thread (the monitor list at admission) and the stream
  // threads (through the grabber).
  virtual capture::CaptureBackend& Capture() = 0;
  // The injector for viewer input, shared by all sessions (thread-safe). Null:
  // input and the cursor report are dropped. Called on the session's input
  // worker, cursor and stream threads.
  virtual std::shared_ptr<input::Injector> Input() = 0;
  // Called on the WebRTC callback thread at admission.
  virtual KeyboardLayoutReport KeyboardLayout() = 0;
  // A new H.264 encoder for width x height, by the agent's encoder choice.
  // Called on the H.264 stream thread.
  virtual Result<std::unique_ptr<encoder::Encoder>> NewEncoder(int width, int height, int bitrate_bps,
                                                               float fps) = 0;
  // Called by a stream thread before each capture: in helper mode the
  // streaming threads follow the desktop that receives input.
  virtual void EnsureInputDesktop() = 0;
  // The device clipboard, shared by all sessions (thread-safe). Null: no
  // clipboard sync. Called on the signaling thread when a session is made.
  virtual std::shared_ptr<clip::Clipboard> Clipboard() = 0;
};

// The device's own services: the process-wide capture backend, the given
// injector (the agent's one, made once; null: no input), the layout of the interactive desktop,
// the process-wide encoder preference and helper mode, and the given
// clipboard (the agent's one, clip::NewSystemClipboard made once; null: none).
std::shared_ptr<PlatformServices> NewPlatformServices(std::shared_ptr<input::Injector> injector,
                                                      std::shared_ptr<clip::Clipboard> clipboard = nullptr);

}  // namespace orv::session
