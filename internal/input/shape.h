// Cursor shape names as viewers know them, from the names X cursor themes
// give their cursors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::input {

// "arrow", "text", "hand", "busy", "loading", "cross", "resize", "help", "no",
// or "other" for an unknown or empty name. Letter case is ignored.
std::string ShapeFromCursorName(std::string_view name);

// The cursor names that have a shape other than "other" (for looking their
// pictures up in a cursor theme).
std::vector<std::string> KnownCursorNames();

}  // namespace orv::input
