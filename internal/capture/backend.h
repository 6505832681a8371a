// The capture backend: one process-wide object that knows the monitors and can
// grab the current picture of one of them.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/error.h"
#include "internal/capture/image.h"

namespace orv::capture {

// One picture from a backend. `image` stays valid for as long as the caller
// holds it: backends never write into a picture that is still referenced.
struct GrabResult {
  std::shared_ptr<const Image> image;  // none when the backend has no picture yet
  bool bgra = false;                   // B,G,R,A bytes (shared-memory backend)
  bool fresh = false;                  // differs from what this consumer got last, or unknown
};

// Threads: one backend serves every session's stream threads at once; each
// method is safe to call from several threads (consumers are told apart by
// their Grabber's cid).
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // The monitor's rectangle in desktop coordinates; empty when there is no such monitor.
  virtual Rect bounds(int monitor) = 0;
  // Releases the backend. The process-wide one is never closed.
  virtual void close() = 0;
  virtual int count() = 0;
  // The monitor's current picture for `consumer` (a Grabber's cid). The
  // time-out bounds how long the backend may wait for a new picture.
  virtual Result<GrabResult> grab(uint64_t consumer, int monitor, int timeout_ms) = 0;
  // Forgets all per-consumer state of that consumer.
  virtual void release(uint64_t consumer) = 0;
};

// The process-wide backend, created on first use and kept for the life of the
// process; the choice between the shared-memory and the plain backend is made
// once.
CaptureBackend& Backend();

// Creates the platform's best backend and logs the choice.
std::unique_ptr<CaptureBackend> newBackend();

}  // namespace orv::capture
