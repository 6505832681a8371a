#include "internal/input/shape.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace orv::input {
namespace {

const std::unordered_map<std::string, std::string>& names() {
  static const auto* m = new std::unordered_map<std::string, std::string>{
      // arrow
      {"left_ptr", "arrow"}, {"default", "arrow"}, {"arrow", "arrow"}, {"top_left_arrow", "arrow"},
      {"left_arrow", "arrow"}, {"right_ptr", "arrow"}, {"draft_large", "arrow"}, {"draft_small", "arrow"},
      // text
      {"xterm", "text"}, {"text", "text"}, {"ibeam", "text"}, {"vertical-text", "text"},
      // hand
      {"hand1", "hand"}, {"hand2", "hand"}, {"hand", "hand"}, {"pointer", "hand"}, {"pointing_hand", "hand"},
      {"e29285e634086352946a0e7090d73106", "hand"}, {"9d800788f1b08800ae810202380a0822", "hand"},
      // busy
      {"watch", "busy"}, {"wait", "busy"}, {"clock", "busy"},
      // loading
      {"left_ptr_watch", "loading"}, {"progress", "loading"}, {"half-busy", "loading"},
      {"3ecb610c1bf2410f44200f48c40d3599", "loading"}, {"08e8e1c95fe2fc01f976f1e063a24ccd", "loading"},
      // cross
      {"crosshair", "cross"}, {"cross", "cross"}, {"tcross", "cross"}, {"cross_reverse", "cross"},
      {"diamond_cross", "cross"},
      // resize
      {"sb_h_double_arrow", "resize"}, {"sb_v_double_arrow", "resize"}, {"h_double_arrow", "resize"},
      {"v_double_arrow", "resize"}, {"fd_double_arrow", "resize"}, {"bd_double_arrow", "resize"},
      {"double_arrow", "resize"}, {"fleur", "resize"}, {"move", "resize"}, {"all-scroll", "resize"},
      {"top_side", "resize"}, {"bottom_side", "resize"}, {"left_side", "resize"}, {"right_side", "resize"},
      {"top_left_corner", "resize"}, {"top_right_corner", "resize"}, {"bottom_left_corner", "resize"},
      {"bottom_right_corner", "resize"}, {"split_h", "resize"}, {"split_v", "resize"},
      {"00008160000006810000408080010102", "resize"}, {"028006030e0e7ebffc7f7070c0600140", "resize"},
      {"fcf1c3c7cd4491d801f1e1c78f100000", "resize"}, {"c7088f0f3e6c8088236ef8e1e3e70000", "resize"},
      {"14fef782d02440884392942c11205230", "resize"}, {"2870a09082c103050810ffdffffe0204", "resize"},
      // help
      {"question_arrow", "help"}, {"help", "help"}, {"whats_this", "help"}, {"left_ptr_help", "help"},
      {"d9ce0ab605698f320427677b458ad60b", "help"}, {"5c6cd98b3f3ebcb1f9c7f1c204630408", "help"},
      // no
      {"not-allowed", "no"}, {"crossed_circle", "no"}, {"forbidden", "no"}, {"no-drop", "no"},
      {"circle", "no"}, {"03b6e0fcb3499374a867c041f52298f0", "no"},
  };
  return *m;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::vector<std::string> KnownCursorNames() {
  std::vector<std::string> out;
  for (const auto& [name, shape] : names()) out.push_back(name);
  for (const char* extra : {"ew-resize", "ns-resize", "nesw-resize", "nwse-resize", "col-resize", "row-resize",
                            "n-resize", "s-resize", "e-resize", "w-resize", "ne-resize", "nw-resize", "se-resize",
                            "sw-resize", "size_all", "size_hor", "size_ver", "size_fdiag", "size_bdiag"}) {
    out.emplace_back(extra);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ShapeFromCursorName(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& m = names();
  if (auto it = m.find(n); it != m.end()) return it->second;
  // The CSS family ("ew-resize", "nwse-resize", "col-resize", ...) and Qt's
  // "size_hor", "size_ver", "size_all", "size_fdiag", "size_bdiag".
  if (EndsWith(n, "-resize") || StartsWith(n, "size_") || StartsWith(n, "size-")) return "resize";
  return "other";
}

}  // namespace orv::input
