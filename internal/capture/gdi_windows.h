// The screenshot backend of Windows: monitors from the system's enumeration,
// pictures copied from the screen with GDI.
#pragma once
#ifdef _WIN32

#include <memory>
#include <vector>

#include "internal/capture/backend.h"

namespace orv::capture {

// The active displays' rectangles in desktop coordinates, in the system's
// enumeration order.
std::vector<Rect> GdiMonitors();

// Keeps no state: every call asks the system again, and every grab is a new
// picture (fresh, R,G,B,A, opaque).
std::unique_ptr<CaptureBackend> NewGdiBackend();

}  // namespace orv::capture

#endif
