// The signaling envelope as the server forwards it: decoding is bounded, the
// payload stays valid JSON text, and encoding what was decoded reads back the
// same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/signaling/envelope.h"
#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = orv::signaling::DecodeSigMsg(text);
  if (!m) return 0;
  if (!m->Payload.empty() && !orv::ParseJson(m->Payload)) abort();
  const std::string encoded = orv::signaling::EncodeSigMsg(*m);
  if (encoded.size() > orv::signaling::kMaxSignalingMessage) return 0;  // escaping can lengthen it
  auto back = orv::signaling::DecodeSigMsg(encoded);
  if (!back) abort();
  if (back->Type != m->Type || back->From != m->From || back->To != m->To || back->SID != m->SID ||
      back->ID != m->ID || back->Error != m->Error || back->FromIP != m->FromIP)
    abort();
  if (!m->Payload.empty() && *orv::ParseJson(back->Payload) != *orv::ParseJson(m->Payload)) abort();
  return 0;
}
