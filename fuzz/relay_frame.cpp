// Sealed frames from a relay viewer: the first byte picks one of two keys
// (so that frames can open), the rest is one message as the relay hands it
// over; a frame that opens is fed again to check the counter rule.
#include <cstdint>

#include "internal/session/relay_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const orv::Bytes key(32, data[0] & 1 ? 0x5A : 0x00);
  const orv::ByteView frame(data + 1, size - 1);
  orv::session::RelayOpener opener(key);
  auto f = opener.Open(frame);
  if (f) {
    if (opener.Open(frame)) __builtin_trap();  // the same counter twice
    (void)orv::session::SealRelayFrame(key, f->Counter, f->Channel, f->Flags, f->Payload);
  }
  return 0;
}
