// Real sessions driven from offer to close against loopback viewers, many
// after one another, each through one of the ways a session can end. The
// session is the agent's own (`Session` over the WebRTC layer, a real
// `AuthLimiter`, the software encoder); only the screen is a still picture
// and the signaling server is a direct line to the viewer.
//
// Needs a private network namespace that holds only loopback
// (webrtc::loopback::EnterLoopbackNamespace).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/webrtc/webrtc.h"

namespace orv::session::soak {

enum class Ending {
  Bye,                // admitted, one picture shown, the viewer says "bye"
  Vanish,             // admitted, one picture shown, the viewer disappears without a word
  FailedAuth,         // a wrong passcode proof: "auth_fail", closed 400 ms later
  Lockout,            // the proof that starts the lock-out, or a viewer turned away while locked out
  NeverConnected,     // the viewer never gets the answer; the server ends the session
  CloseDuringAnswer,  // the session is closed while it answers the offer
  Shutdown,           // admitted and streaming when the agent closes every session at once
};
std::string_view EndingName(Ending e);

struct RigOptions {
  // Sessions run this many at a time (a shutdown closes a whole batch).
  int parallel = 4;
  // How soon a silent viewer counts as gone: the standard bounds. Shorter
  // ones (4 s, then 8 s) took live viewers for gone before their challenge
  // came, with sixteen sanitizer-built sessions streaming on two loaded cores.
  webrtc::Timeouts peer_timeouts{};
  // Bound on each wait for the viewer or the session: a session stuck past
  // it is reported as an error.
  std::chrono::milliseconds patience{60000};
  // Session log lines go to standard error; otherwise only the last lines
  // before a failure are printed.
  bool verbose = false;
};

class Rig {
 public:
  explicit Rig(RigOptions opt = {});
  // Waits for the sessions still going away.
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Runs `count` sessions that end in `ending`. Stops at the first one that
  // does not go as it should and reports it.
  Status Run(Ending ending, int count);
  // Waits until every session run so far has been destroyed and the WebRTC
  // layer has finished tearing their connections down.
  Status WaitReleased();

  struct Impl;  // shared with the sessions' signalers, which outlive a run

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::session::soak
