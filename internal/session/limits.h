// How large a viewer's data-channel messages may be. Each message is held
// whole by the transport before it reaches the session, so these bound what
// one message can make the host parse; a message over its channel's limit is
// dropped unread, with one log line per session.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/files/files.h"

namespace orv::session {

// "ctrl": small JSON objects, except "clip" (clipboard text, which the device
// cuts to 1 MiB, so a viewer may send somewhat more than that, and JSON
// escaping adds to it) and "auth" (an icon of at most 64 KiB).
inline constexpr size_t kMaxCtrlMessage = 4u << 20;
// "input": one event each; the longest is "text", at most 20000 characters
// from the viewer, up to six bytes each once escaped.
inline constexpr size_t kMaxInputMessage = 256u << 10;
// "file": JSON requests naming paths are small; binary upload chunks carry a
// 9-byte header and the viewer's chunk of the file (the viewer sends 16000
// bytes; the bound leaves room for larger chunks).
inline constexpr size_t kMaxFileText = files::kMaxRequestBytes;
inline constexpr size_t kMaxFileChunk = (1u << 20) + 9;

// The limit for a message on the channel `label`; 0 for channels whose
// messages the host does not read (they are dropped as they are).
size_t MessageLimit(std::string_view label, bool text);

}  // namespace orv::session
