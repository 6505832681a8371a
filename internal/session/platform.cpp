#include "internal/session/platform.h"

namespace orv::session {

VideoMode ParseVideoMode(std::string_view text) { return text == "jpeg" ? VideoMode::Jpeg : VideoMode::H264; }

std::string_view VideoModeName(VideoMode m) { return m == VideoMode::Jpeg ? "jpeg" : "h264"; }

}  // namespace orv::session
