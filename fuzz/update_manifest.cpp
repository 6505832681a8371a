// The update manifest and the version comparison: never a crash, only typed
// fields on success, and the comparison a strict order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = orv::update::ParseManifest(text);
  if (m) {
    // Never newer than itself; newer one way at most.
    if (orv::update::IsNewer(m->Version, m->Version)) abort();
    if (orv::update::IsNewer(m->Version, m->SHA256) && orv::update::IsNewer(m->SHA256, m->Version)) abort();
  }
  const size_t half = size / 2;
  const std::string_view a = text.substr(0, half), b = text.substr(half);
  if (orv::update::IsNewer(a, b) && orv::update::IsNewer(b, a)) abort();
  return 0;
}
