// The plain X11 backend: every grab reads the monitor's rectangle with a
// GetImage request (through XCB for 32-bit screens, Xlib's XGetImage for any
// other format) into a new R,G,B,A picture. It keeps no pictures, so every
// picture is reported fresh and the Grabber's checksum decides what changed.
#pragma once

#include <memory>

#include "internal/capture/backend.h"

namespace orv::capture {

std::unique_ptr<CaptureBackend> NewXImageBackend();

}  // namespace orv::capture
