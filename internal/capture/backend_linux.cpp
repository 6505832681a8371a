#include "internal/base/log.h"
#include "internal/capture/backend.h"
#include "internal/capture/shared_backend.h"
#include "internal/capture/ximage_linux.h"
#include "internal/capture/xshm_linux.h"

namespace orv::capture {

std::unique_ptr<CaptureBackend> newBackend() {
  if (auto shm = NewXShmBackend()) {
    int n = (*shm)->count();
    if (n > 0) {
      log::Infof("capture: using XShm+XDamage ({} monitors)", n);
      return std::move(*shm);
    }
  }
  log::Infof("capture: XShm/XDamage unavailable, falling back to XGetImage");
  return NewXImageBackend();
}

}  // namespace orv::capture
