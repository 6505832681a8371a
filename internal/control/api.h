// The control API's request handling without any networking: the route
// table, request-body decoding, the status record's JSON form, the checks on
// a request's Host, Origin and token, and the handlers that turn a decoded
// request into hook calls and a reply. The HTTP server (server.cpp) only moves
// bytes; everything a client can influence is decided here.
//
// Threading: all functions are pure except Handle, which calls the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/control/hooks.h"

namespace orv::control {

inline constexpr size_t kMaxBody = 65536;

// A reply: JSON text (sent with "application/json" and a final newline) or a
// plain-text message (sent with a final newline).
struct Reply {
  int status = 200;
  std::string body;  // without the final newline
  bool json = false;
  bool operator==(const Reply&) const = default;
};
Reply JsonReply(const OrderedJson& j);
Reply TextReply(int status, std::string text);

enum class RouteId {
  Status, Events, Rotate, Fixed, Mode, Quality, Audio, Sharing, Name, Disconnect, Perm,
  AsksList, AsksAnswer, Panel, NoticeBar, AllowAsk, ControllerAdd, ControllerRemove, EulaAccept, Quit,
};

struct Route {
  RouteId id;
  std::string_view method;
  std::string_view path;
  bool has_body;  // a JSON request body is decoded
};

// The route for a method and a path (without query). On a miss, the router's
// refusal: 404 "404 page not found" for an unknown path, 405 "method not
// allowed" for a known path with another method.
std::expected<const Route*, Reply> FindRoute(std::string_view method, std::string_view target);

// Refusals of requests that a web page could have made (the API is reachable
// from any page the local user opens), checked before anything else.
inline constexpr std::string_view kForbiddenHost = "forbidden host";
inline constexpr std::string_view kCrossOrigin = "cross-origin requests are refused";
// The Host header must name the loopback address or "localhost" with our
// port, so that a rebound DNS name cannot reach the API.
bool HostAllowed(std::string_view host, int port);
// nullopt when the request may go on; the refusal otherwise.
std::optional<Reply> CheckOrigin(std::optional<std::string_view> host, bool has_origin, int port);

// The "Authorization" header (absent: nullopt) against the token, with an
// optional "Bearer " prefix, compared in constant time.
bool TokenMatches(std::optional<std::string_view> authorization, std::string_view token);

// A decoded request body. Keys missing from the body keep these zero values.
struct Body {
  std::string passcode, mode, source, name, sid, label, pub;
  int64_t fps = 0, kbps = 0;
  double scale = 0;
  bool on = false, input = false, clip = false, files = false, ok = false;
};
// Decodes one JSON object (null counts as an empty one). Keys match ignoring
// ASCII case; unknown keys are ignored; a key of the wrong type, an empty
// body, malformed JSON or a body over kMaxBody fail with the decoder's text.
Result<Body> DecodeBody(std::string_view text);

OrderedJson ToJson(const Status& s);
OrderedJson ToJson(const Ask& a);

// Runs a route's handler (any route but Events). `body` is the request body
// (ignored by routes without one). `notify` is called after each successful
// change; `after_reply` receives work to run once the reply has been sent.
Reply Handle(const Hooks& hooks, const Route& route, std::string_view body, const std::function<void()>& notify,
             std::function<void()>* after_reply = nullptr);

}  // namespace orv::control
