// No hardware encoder here: on Linux the "auto" preference falls back to
// OpenH264 and "hw" fails. The error keeps the hardware encoder's prefix so
// that callers see one text on every platform.
#include "internal/encoder/encoder.h"

namespace orv::encoder {

Result<std::unique_ptr<Encoder>> newHardware(int, int, int, float) {
  return Fail("mf: hardware encoder unavailable on this platform");
}

}  // namespace orv::encoder
