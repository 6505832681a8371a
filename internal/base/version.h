// The program's name, version and the platform it reports to the server and
// to viewers.
#pragma once

namespace orv {

inline constexpr const char* kProgramName = "orv-remote-host";
inline constexpr const char* kVersion = "0.3.16";
inline constexpr const char* kPlatform = "windows";

}  // namespace orv
