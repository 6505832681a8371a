// Requests to the control server's JSON API under "/api/v1/": server-key
// pinning, enrollment, renaming and TURN credentials. The terms-of-use calls
// are in eula.h. Every call fails at once on error; callers retry.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "internal/server/http_client.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/webrtc/webrtc.h"

namespace orv::server {

// A 16-byte random nonce as 32 lower-case hex characters.
std::string NewNonce();

// POSTs `request` as JSON (bearer `token` when not empty). Status 200 decodes
// the body into `reply` when given; any other status fails with
// "address -> status: body".
Status postJSON(const HttpClient& client, const std::string& address, const std::string& token,
                const Json& request, Json* reply, std::stop_token stop = {});

// Checks the server's signature over a fresh nonce and pins its key on first
// use; a different key than the pinned one is refused.
Status pinServerKey(const HttpClient& client, config::Shared& cfg);

// Enrolls the device with a request signed by the device key and stores the
// issued identifier and token. Fails with errEulaRequired (eula.h) while the
// server wants the current terms accepted first.
Status enroll(const HttpClient& client, config::Shared& cfg);

// Sends the device name to the server; only a transport error is reported.
Status renameOnServer(const HttpClient& client, config::Shared& cfg);

// TURN credentials for one session, as a list of ICE servers; empty (and
// logged) when the request fails or `stop` ends it.
std::vector<webrtc::ICEServer> iceServers(const HttpClient& client, config::Shared& cfg, std::stop_token stop = {});

}  // namespace orv::server
