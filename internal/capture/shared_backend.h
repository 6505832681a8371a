// The shared capture backend: one native capture per monitor for the whole
// process, whatever the number of viewers, whose pictures are shared between
// all consumers (Grabbers). Consumers share each picture read-only and learn
// whether it is new for them; a picture's buffer takes a later picture only
// once nobody holds it any more, so a picture never changes under its holder.
// Pictures are B,G,R,A.
//
// The native side (XShm + XDamage on X11) sits behind DupSource/DupContext.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/clock.h"
#include "internal/capture/backend.h"

namespace orv::capture {

// A picture in native memory, valid until the context's next grab or release.
struct Mapped {
  const uint8_t* data = nullptr;
  int pitch = 0;  // bytes per row
  int w = 0;
  int h = 0;
};

// A native capture of one monitor; used only under its monitor's lock.
class DupContext {
 public:
  virtual ~DupContext() = default;
  // true: a new picture is in `out`; false: nothing new since the last one.
  // An error means the context is unusable and must be reopened.
  virtual Result<bool> grab(int timeout_ms, Mapped* out) = 0;
  // Gives the mapped picture back.
  virtual void release() = 0;
};

// The native side: monitor enumeration and opening a capture of one monitor.
class DupSource {
 public:
  virtual ~DupSource() = default;
  // Number of monitors; negative when the facility is not there at all.
  virtual int outputs() = 0;
  // The monitor's rectangle in desktop coordinates, none when there is no such monitor.
  virtual std::optional<Rect> bounds(int monitor) = 0;
  virtual Result<std::unique_ptr<DupContext>> open(int monitor) = 0;
};

// Threads: any number of stream threads grab at once. mu_ guards the two
// maps only; each monitor's Shared state has its own mutex, held while that
// monitor is grabbed, so monitors do not wait for each other.
class SharedBackend final : public CaptureBackend {
 public:
  // Acquisitions of one monitor are at least this far apart; consumers that
  // poll faster share the last picture.
  static constexpr std::chrono::milliseconds kMinInterval{5};

  // `clock` (the system clock when null) must outlive the backend.
  explicit SharedBackend(std::unique_ptr<DupSource> src, Clock* clock = nullptr);
  ~SharedBackend() override;

  Rect bounds(int monitor) override;
  void close() override;
  int count() override;
  Result<GrabResult> grab(uint64_t consumer, int monitor, int timeout_ms) override;
  void release(uint64_t consumer) override;

  DupSource& source() { return *src_; }

 private:
  // One open native capture, and the buffers its pictures are copied into.
  struct Output {
    std::unique_ptr<DupContext> h;
    int idx = 0;
    std::vector<std::shared_ptr<Image>> buffers;
    // (new picture, or none when nothing changed)
    Result<std::shared_ptr<Image>> Grab(int timeout_ms);
    // A buffer of w x h that nobody else holds.
    std::shared_ptr<Image> FreeBuffer(int w, int h);
  };
  // Per monitor, shared by all consumers.
  struct Shared {
    std::mutex mu;
    std::optional<Output> out;
    std::shared_ptr<Image> cur;
    uint64_t gen = 0;
    std::chrono::steady_clock::time_point at{};
  };
  struct ConsKey {
    uint64_t consumer;
    int monitor;
    auto operator<=>(const ConsKey&) const = default;
  };
  // One consumer's view of one monitor.
  struct Consumer {
    uint64_t gen = 0;
    bool got = false;
  };

  std::unique_ptr<DupSource> src_;
  Clock& clock_;
  std::mutex mu_;  // guards the two maps only
  std::map<int, std::shared_ptr<Shared>> outs_;
  std::map<ConsKey, std::shared_ptr<Consumer>> cons_;
};

}  // namespace orv::capture
