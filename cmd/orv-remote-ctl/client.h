// The client side of the agent's local control API: where to find it
// (control.json) and plain requests and the event stream over HTTP/1.1.
//
// Threading: every call is self-contained; nothing is shared between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::ctl {

// What control.json says of the running API.
struct Endpoint {
  int port = 0;
  std::string token;
  long long pid = 0;
};

// The errors that get their own message in the tool.
inline const ErrorKind kNoControlFile{"control.json is missing"};
inline const ErrorKind kNotRunning{"connection refused"};

// Reads and checks `data_dir`/control.json.
Result<Endpoint> ReadControlFile(const std::string& data_dir);

struct Reply {
  int status = 0;
  std::string body;
};

// One request; `body` (JSON) is sent when present. Any reply is a success.
Result<Reply> Call(const Endpoint& ep, std::string_view method, std::string_view path,
                   const std::optional<std::string>& body = std::nullopt);

// Follows GET /events and hands each event's JSON text to `on_event` until
// it returns false, the agent ends the stream (an error) or a refusal comes
// (an error "STATUS: message").
Status Watch(const Endpoint& ep, const std::function<bool(std::string_view json)>& on_event);

}  // namespace orv::ctl
