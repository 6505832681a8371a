#include "internal/capture/backend.h"

#include <mutex>

namespace orv::capture {

CaptureBackend& Backend() {
  static std::mutex mu;
  // Never destroyed: the backend lives until the process exits, and tearing
  // down X connections during exit would only race with the server.
  static CaptureBackend* instance = nullptr;
  std::lock_guard lock(mu);
  if (!instance) instance = newBackend().release();
  return *instance;
}

}  // namespace orv::capture
