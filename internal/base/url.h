// Small URL helpers shared by the server link and the relay.
#pragma once

#include <string>
#include <string_view>

namespace orv::url {

// Escapes a text for use as one query value: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte becomes "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// The WebSocket base address of a control server: the first "https://" becomes
// "wss://", then the first "http://" becomes "ws://" (either in any letter case).
std::string WebSocketBase(std::string_view server);

// Whether an address begins with "http://" or "https://" (in any letter case).
bool HasHttpScheme(std::string_view address);

// The address without its query and fragment, for error texts and logs: a
// query may carry a secret such as the device token.
std::string WithoutQuery(std::string_view address);

}  // namespace orv::url
