// Wallpaper thumbnails: a small JPEG of the desktop's wallpaper, uploaded to
// the control server so that viewers recognise the device in its list, at
// most once a minute and only when the picture changed or an hour passed.
//
// Threading: thumbLoop is one background task; Wallpaper implementations are
// called from that task only. sendThumb may run on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/capture/image.h"
#include "internal/config/config.h"
#include "internal/server/http_client.h"

namespace orv::thumb {

// The server's 404 reply: it does not take thumbnails. Recognised by identity.
inline const ErrorKind errThumbUnsupported{"server does not accept thumbnails"};

inline constexpr int kMaxWidth = 360;
inline constexpr int kQuality = 60;
inline constexpr size_t kMaxBytes = 65536;
inline constexpr std::chrono::seconds kFirstWait{15};
inline constexpr std::chrono::seconds kTick{60};
inline constexpr std::chrono::seconds kResendAfter{3600};

// The desktop's wallpaper as an R,G,B,A picture. Two implementations: the X11
// root window's background (NewSystemWallpaper) and the tests' fake.
class Wallpaper {
 public:
  virtual ~Wallpaper() = default;
  virtual Result<capture::Image> Picture() = 0;
};
std::unique_ptr<Wallpaper> NewSystemWallpaper();

// At most `max_width` wide (box average, alpha dropped), height in proportion
// and at least 1; a picture no wider (or a max_width <= 0) is copied.
capture::Image shrink(const capture::Image& pic, int max_width);
// Baseline JPEG of a fully opaque picture.
Result<Bytes> EncodeJPEG(const capture::Image& pic, int quality);
// The wallpaper shrunk to `max_width` and encoded with quality 60.
Result<Bytes> wallpaperJPEG(Wallpaper& w, int max_width);

// Uploads one thumbnail; a 404 reply gives errThumbUnsupported.
Status sendThumb(const server::HttpClient& client, const config::Shared& cfg, const Bytes& jpeg);

struct LoopDeps {
  const server::HttpClient* client = nullptr;
  const config::Shared* cfg = nullptr;
  Wallpaper* wallpaper = nullptr;
  Clock* clock = nullptr;  // null: the system clock
  // Whether sharing is on (null: the process-wide flag).
  std::function<bool()> sharing;
};

// Runs until `stop` is requested or the server refuses thumbnails.
void thumbLoop(const LoopDeps& d, std::stop_token stop);

}  // namespace orv::thumb
