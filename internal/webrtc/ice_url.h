// ICE server URLs as browsers write them ("stun:host:port",
// "turn:host:port?transport=udp") turned into the URI forms the transport
// takes ("stun://host:port", "turn://user:pass@host:port?transport=udp").
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::webrtc {

struct ICEURL {
  std::string scheme;     // "stun", "stuns", "turn" or "turns"
  std::string host;       // a name, an IPv4 address or a bracketed IPv6 address
  int port = 0;           // 3478 (5349 for stuns/turns) when not given
  std::string transport;  // "udp", "tcp" or empty
};

Result<ICEURL> ParseICEURL(std::string_view url);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string PercentEncode(std::string_view s);

// "stun://host:port".
std::string StunURI(const ICEURL& u);
// "turn://user:pass@host:port[?transport=x]" with user and pass percent-encoded.
std::string TurnURI(const ICEURL& u, std::string_view user, std::string_view pass);

}  // namespace orv::webrtc
