// Painting the bar and a viewer window with Cairo and Pango, in a CJK sans
// face at the pixel sizes of the notice's design.
//
// Threading: no state of its own; called on the backend's thread with a
// context that thread owns.
#pragma once

#include <chrono>
#include <string>

#include "internal/notice/notice.h"

typedef struct _cairo cairo_t;  // NOLINT: as <cairo.h>

namespace orv::notice {

// The face of every text; fontconfig falls back to another CJK face.
inline constexpr const char* kFontFamily = "Noto Sans CJK JP";

// The bar, kBarWidth × kBarHeight: red, with `text` centred in white.
void paintBar(cairo_t* cr, const std::string& text);
// A viewer window's client area, kViewerWidth × kViewerHeight. Without a
// viewer only the background.
void paintViewer(cairo_t* cr, const Viewer* v, std::chrono::system_clock::time_point now);

}  // namespace orv::notice
