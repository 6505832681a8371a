#include "internal/session/limits.h"

#include "internal/base/log.h"
#include "internal/session/session.h"

namespace orv::session {

size_t MessageLimit(std::string_view label, bool text) {
  if (label == "ctrl") return text ? kMaxCtrlMessage : 0;
  if (label == "input") return text ? kMaxInputMessage : 0;
  if (label == "file") return text ? kMaxFileText : kMaxFileChunk;
  return 0;
}

bool Session::DropOversized(std::string_view label, bool text, size_t size) {
  const size_t limit = MessageLimit(label, text);
  if (size <= limit) return false;
  if (!oversize_logged_.exchange(true)) {
    log::Sessionf(SID, "dropped a {}-byte message on \"{}\" (limit {}); further ones are dropped quietly", size, label,
                  limit);
  }
  return true;
}

}  // namespace orv::session
