// Outbound sides a session talks through: the signaling socket and the
// viewer's message channels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::session {

// Sends signaling messages to one viewer through the control server. Failures
// are not reported: a dead socket surfaces on its reading side.
class Signaler {
 public:
  virtual ~Signaler() = default;
  virtual void Send(const std::string& to, const std::string& type, const std::string& sid,
                    const OrderedJson& payload) = 0;
};

// One outbound message channel: a data channel, or a relay channel.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual uint64_t BufferedAmount() = 0;
  virtual Status Send(ByteView data) = 0;
  virtual Status SendText(std::string_view text) = 0;
};

}  // namespace orv::session
