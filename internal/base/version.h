// The program's name, version and the platform it reports to the server and
// to viewers.
#pragma once

namespace orv {

inline constexpr const char* kProgramName = "orv-remote-host";
// Set when the program is configured (-DORV_VERSION=...); defined in a
// generated source of its own, so a build of another version relinks rather
// than recompiles.
extern const char kVersion[];
// The platform this build runs on; the server offers updates by this name.
#ifdef _WIN32
inline constexpr const char* kPlatform = "windows";
#else
inline constexpr const char* kPlatform = "linux";
#endif

}  // namespace orv
