#include "internal/base/log.h"
#include "internal/capture/backend.h"
#include "internal/capture/gdi_windows.h"

namespace orv::capture {

// The desktop-duplication backend takes its place in front of this one; until
// it does, every Windows agent captures through GDI.
std::unique_ptr<CaptureBackend> newBackend() {
  log::Infof("capture: DXGI unavailable, falling back to GDI");
  return NewGdiBackend();
}

}  // namespace orv::capture
