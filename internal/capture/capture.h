// Screen capture for viewer sessions: the monitor list, and one Grabber per
// session that remembers what its viewer watches, detects changes, scales,
// crops and encodes JPEG frames.
//
// Coordinates are desktop pixels: the primary monitor's top-left corner is
// (0, 0) and other monitors may lie at negative coordinates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/capture/backend.h"
#include "internal/capture/image.h"

namespace orv::capture {

// One entry of the monitor list.
struct Monitor {
  int ID = 0;
  std::string Name;  // "Display <ID + 1>"
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool Primary = false;  // X and Y are both 0
  friend bool operator==(const Monitor&, const Monitor&) = default;
};
// {"id", "name", "x", "y", "w", "h", "primary"}
void to_json(nlohmann::json& j, const Monitor& m);

// Geometry of one delivered picture. A point (px, py) of the picture lies at
// Origin.x + px * SrcW / W, Origin.y + py * SrcH / H on the desktop.
struct Meta {
  int W = 0;
  int H = 0;
  Point Origin;
  int SrcW = 0;
  int SrcH = 0;
  bool BGRA = false;  // the pixels are B,G,R,A (shared-memory backend)
  friend bool operator==(const Meta&, const Meta&) = default;
};

// One JPEG frame.
struct Frame : Meta {
  Bytes JPEG;
  uint32_t Seq = 0;
};

// A raw picture from GrabRaw. The image is not written again by anyone while
// it is referenced, so the caller may keep it as long as it needs.
struct Raw {
  std::shared_ptr<const Image> image;
  Meta meta;
  bool ok = false;  // an image is returned
  // Names the grabber's picture: two results with the same number (and the
  // same scale) carry the same pixels, so whatever was made from the first
  // (a conversion, an encode) still holds for the second. A forced grab of an
  // unchanged screen returns the number of the last picture.
  uint64_t picture = 0;
};

// Every monitor of the process-wide backend, in backend order.
std::vector<Monitor> ListMonitors();
std::vector<Monitor> ListMonitors(CaptureBackend& b);

// The part of a picture that shows the desktop rectangle `r`, with its Meta;
// none when the geometry is empty or the rectangle misses the picture.
struct Cropped {
  Image image;
  Meta meta;
};
std::optional<Cropped> cropFrame(const Image& img, const Meta& m, Rect r);

// Copies src into dst, replacing dst when it is missing, differs in rectangle
// or buffer length, or is still referenced by someone else.
void cloneRGBA(std::shared_ptr<Image>& dst, const Image& src);

class Grabber {
 public:
  // Takes a fresh consumer id from the process-wide counter; uses the
  // process-wide backend unless another one is given. Starts in "single"
  // mode on monitor 0.
  explicit Grabber(CaptureBackend* b = nullptr);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  uint64_t cid() const { return cid_; }
  std::string mode() const;
  int id() const;

  // Chooses what to watch: mode "all" (every monitor on one canvas) or
  // anything else meaning "single"; an index out of range means monitor 0.
  // Restarts change detection.
  void Select(std::string_view mode, int id);

  // The current picture when it changed since the last one (or always with
  // force), scaled when scale < 0.999.
  Result<Raw> GrabRaw(bool force, double scale);

  // A JPEG frame of the current picture when it changed (or always with
  // force), at quality 1..100, cropped to the desktop rectangle `crop` when it
  // is not empty. No frame and no error when nothing changed.
  Result<std::optional<Frame>> grab(int quality, bool force, Rect crop, double scale);

  // Releases this grabber's per-consumer state in the backend; the grabber
  // can be used again afterwards.
  void Close();

 private:
  Result<Raw> GrabRawLocked(bool force, double scale);
  Result<bool> compose(bool force, Rect* uni, bool* bgra);
  bool ChangedCRC(const Image& img);

  const uint64_t cid_;
  CaptureBackend* const be_;

  mutable std::mutex mu_;  // guards mode_ and id_ (and the last_crc_ reset)
  std::string mode_ = "single";
  int id_ = 0;

  // One grab at a time: everything below is reused by every call.
  std::mutex grab_mu_;
  // Written by Select as well, hence atomic.
  std::atomic<uint32_t> last_crc_{0};
  uint32_t seq_ = 0;
  Bytes buf_;  // stills and other cropped frames
  std::shared_ptr<Image> scaled_;
  // The picture and scale `scaled_` was made from (picture 0: none).
  uint64_t scaled_from_ = 0;
  double scaled_scale_ = 0;
  std::shared_ptr<Image> canvas_;
  // Raised for every new picture and by Select (atomic for the latter).
  std::atomic<uint64_t> picture_{1};
  // The last uncropped JPEG and what it was made from: a forced frame of an
  // unchanged picture sends these bytes again instead of encoding anew.
  Bytes last_jpeg_;
  size_t last_jpeg_size_ = 0;
  struct JpegKey {
    uint64_t picture = 0;  // 0: no JPEG kept
    int quality = 0;
    double scale = 0;
    bool operator==(const JpegKey&) const = default;
  } last_jpeg_key_;
  struct Jpeg;
  std::unique_ptr<Jpeg> jpeg_;
};

}  // namespace orv::capture
