// Cursor shape names as viewers know them, from the names X cursor themes
// give their cursors.
#pragma once

#include <string>
#include <string_view>

namespace orv::input {

// "arrow", "text", "hand", "busy", "loading", "cross", "resize", "help", "no",
// or "other" for an unknown or empty name. Letter case is ignored.
std::string ShapeFromCursorName(std::string_view name);

}  // namespace orv::input
