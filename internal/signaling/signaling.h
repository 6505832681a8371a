// The signaling connection to the control server: the message envelope, the
// sending side handed to sessions, one connection from dial to loss with its
// session map, and the reconnecting loop around it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/config/passcode.h"
#include "internal/server/http_client.h"
#include "internal/session/channel.h"
#include "internal/session/pending.h"
#include "internal/session/types.h"
#include "internal/signaling/envelope.h"
#include "internal/webrtc/webrtc.h"

namespace orv::signaling {

// The one operation through which sessions send signaling messages (failures
// are not reported); the sessions' own interface, implemented by the live
// connection.
using Signaler = session::Signaler;

// What a viewer session is given at creation: the part of the session's
// options that the signaling connection fills from the configuration and the
// request; the session factory adds the process-wide objects.
struct SessionOptions {
  std::vector<webrtc::ICEServer> ICEServers;
  std::string Name;
  std::string Platform;
  std::string Version;
  std::function<session::Keys()> Keys;
  session::Quality Quality;
  std::string VideoMode;
  bool Audio = false;
  session::AudioConfig AudioCfg;
  bool AllowAsk = true;
  std::string ViewerIP;
  // Run by the session exactly once when it closes.
  std::function<void(const std::string& sid, bool authed)> OnClosed;
  // The session's seat among those not yet admitted; the session gives it
  // back when admitted, the close callback when it closes.
  std::shared_ptr<session::PendingLimit::Seat> Seat;
};

// A viewer session as the signaling connection drives it.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual Status HandleOffer(const std::string& sdp) = 0;
  virtual void AddICE(std::string_view payload) = 0;
  // Safe to call any number of times; runs OnClosed once.
  virtual void Close() = 0;
  // A relay session's whole life; started on a thread of its own.
  virtual void RunRelay() {}
};

// A dialled relay connection, handed from DialRelay to NewRelaySession.
class RelayLink {
 public:
  virtual ~RelayLink() = default;
};

// Creates viewer sessions.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual Result<std::shared_ptr<SessionHandle>> New(const std::string& sid, const std::string& viewer,
                                                     std::shared_ptr<Signaler> sig, SessionOptions opt) = 0;
  virtual Result<std::shared_ptr<RelayLink>> DialRelay(const std::string& server, const std::string& sid,
                                                       const std::string& token) = 0;
  virtual Result<std::shared_ptr<SessionHandle>> NewRelaySession(const std::string& sid, const std::string& viewer,
                                                                 std::shared_ptr<RelayLink> link,
                                                                 SessionOptions opt) = 0;
};

// The factory of this build: it has no viewer sessions and refuses every request.
SessionFactory& UnavailableSessions();
inline constexpr const char* kSessionsUnavailable = "viewer sessions are not available in this build";

// The session registry as signaling updates it.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual void Add(const std::string& sid, const std::string& viewer, bool relay,
                   std::shared_ptr<SessionHandle> session) = 0;
  // Removes the entry of `sid` only while it still refers to `session`.
  virtual void Remove(const std::string& sid, const SessionHandle* session) = 0;
};

// A registry that keeps nothing, for builds without the local control API.
SessionRegistry& NoRegistry();

// Everything one signaling connection works with.
struct SignalingDeps {
  const server::HttpClient* client = nullptr;
  config::Shared* cfg = nullptr;
  SessionFactory* sessions = nullptr;
  SessionRegistry* registry = nullptr;
  // The passcode store's current keys, handed to every session.
  std::function<config::Keys()> keys;
  // Rotates the automatic passcode.
  std::function<void()> rotate_passcode;
  // Rewrites state.json.
  std::function<void()> write_state;
  // Bounds the sessions not yet admitted, across all connections; null: no bound.
  std::shared_ptr<session::PendingLimit> pending;
};

// The signaling address for a server and device token.
std::string SignalingURL(const std::string& server, const std::string& token);

// Runs one connection from dial to loss and returns why it ended. A refused
// upgrade carries its HTTP status (Error::http_status()). The viewers'
// requests ("connect", "ice", "bye", "relay") run on a small worker of the
// connection, in order per session, so that one slow request (TURN
// credentials, session set-up) holds up no other session. When `stop` is
// requested every viewer is told "bye", its session closes and the
// connection ends.
Error runSignaling(const SignalingDeps& deps, std::stop_token stop = {});

// Runs connections one after another for ever (until `stop`), pausing 3, 6,
// 12, 24, 48, 48... seconds between them, and enrolls again when the server
// refuses the token with 401.
void SignalingLoop(const SignalingDeps& deps, Clock& clock = SystemClock(), std::stop_token stop = {});

// The pause printed as a duration ("3s", "48s").
std::string FormatPause(std::chrono::seconds pause);

}  // namespace orv::signaling
