// The signaling message envelope and its text form. Pure: the decoder reads
// what the server forwards from viewers, so it is bounded (size and nesting)
// and linear, and it keeps the payload as the text it came in.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::signaling {

// The envelope of every signaling message; all keys but "type" are left out
// when empty. `Payload` holds raw JSON text.
struct SigMsg {
  std::string Type;
  std::string From;
  std::string To;
  std::string SID;
  std::string Payload;
  std::string ID;
  std::string Error;
  std::string FromIP;
};

// Largest signaling message taken (an offer is tens of kilobytes); a longer
// one is read to its end, logged and dropped, and the connection stays up.
inline constexpr size_t kMaxSignalingMessage = 1u << 20;

std::string EncodeSigMsg(const SigMsg& m);
// Fails on text that is not a JSON object, that passes kMaxSignalingMessage or
// the JSON nesting limit, or whose fields have the wrong types. The payload is
// kept as the text it was written with, never rebuilt.
Result<SigMsg> DecodeSigMsg(std::string_view text);

}  // namespace orv::signaling
