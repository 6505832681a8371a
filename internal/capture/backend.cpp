#include "internal/capture/backend.h"

#include <mutex>

namespace orv::capture {

backend& Backend() {
  static std::mutex mu;
  static std::unique_ptr<backend> instance;
  std::lock_guard lock(mu);
  if (!instance) instance = newBackend();
  return *instance;
}

}  // namespace orv::capture
