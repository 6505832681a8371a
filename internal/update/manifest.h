// The update manifest the control server answers an update check with, and
// the comparison of version texts. Pure parsing, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::update {

// The server's answer to an update check.
struct Manifest {
  bool Update = false;
  std::string Version;
  std::string URL;
  std::string SHA256;  // 64 hexadecimal digits, either case
  std::string Notes;
  std::string Sig;  // standard base64 of the 64-byte Ed25519 signature
};

inline constexpr size_t kMaxManifest = 1024 * 1024;

// Dotted numeric versions: true when `offered` is strictly newer than
// `running` ("0.3.10" > "0.3.9", "0.3.16.1" > "0.3.16"). Anything that is not
// dotted numbers is never newer.
bool IsNewer(std::string_view offered, std::string_view running);

// Decodes a manifest (unknown keys ignored, bounded depth).
Result<Manifest> ParseManifest(std::string_view body);

}  // namespace orv::update
