// Linux has no Media Foundation: there is no hardware encoder to open, so the
// "auto" preference falls back to OpenH264 and "hw" fails.
#include "internal/encoder/encoder.h"

namespace orv::encoder {

Result<std::unique_ptr<Encoder>> newHardware(int, int, int, float) {
  return Fail("mf: hardware encoder unavailable on this platform");
}

}  // namespace orv::encoder
