// Control messages from a viewer's "ctrl" channel.
#include <cstdint>
#include <string_view>

#include "internal/session/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = orv::session::DecodeCtrlMsg(text);
  if (m && m->VInfo) (void)orv::session::ToJson(*m->VInfo);
  return 0;
}
