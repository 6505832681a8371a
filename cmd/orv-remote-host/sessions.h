// The viewer sessions of this build: WebRTC sessions made with the agent's
// shared objects (injector, clipboard, failed-login limiter, configuration,
// file service).
#pragma once

#include <memory>

#include "cmd/orv-remote-host/control_wire.h"
#include "internal/signaling/signaling.h"
#include "internal/clip/clip.h"
#include "internal/config/config.h"
#include "internal/files/files.h"
#include "internal/input/input.h"
#include "internal/session/auth.h"
#include "internal/session/session.h"

namespace orv::agent {

class WebRTCSessions final : public signaling::SessionFactory {
 public:
  // files: the agent's one file service, shared by every session (null: no
  // file transfer). clipboard: the agent's device clipboard (null: no
  // clipboard sync).
  WebRTCSessions(std::shared_ptr<config::Shared> cfg, std::shared_ptr<input::Injector> injector,
                 std::shared_ptr<session::AuthLimiter> limiter, std::shared_ptr<files::Service> files,
                 std::shared_ptr<clip::Clipboard> clipboard = nullptr);

  // Reports every session's authentication, approval requests and peer lists
  // through `registry`, whose table holds the approval requests. can_ask
  // tells whether someone can answer them now (the local control API runs);
  // without it, or without a registry, viewers are told the device takes no
  // requests.
  void SetRegistry(std::shared_ptr<Registry> registry, std::function<bool()> can_ask);

  Result<std::shared_ptr<signaling::SessionHandle>> New(const std::string& sid, const std::string& viewer,
                                             std::shared_ptr<signaling::Signaler> sig, signaling::SessionOptions opt) override;
  Result<std::shared_ptr<signaling::RelayLink>> DialRelay(const std::string& server, const std::string& sid,
                                               const std::string& token) override;
  Result<std::shared_ptr<signaling::SessionHandle>> NewRelaySession(const std::string& sid, const std::string& viewer,
                                                         std::shared_ptr<signaling::RelayLink> link,
                                                         signaling::SessionOptions opt) override;

  // The session options of the session module for one request; exposed for tests.
  session::Options MakeSessionOptions(const signaling::SessionOptions& opt) const;

 private:
  std::shared_ptr<config::Shared> cfg_;
  std::shared_ptr<input::Injector> injector_;
  std::shared_ptr<session::AuthLimiter> limiter_;
  std::shared_ptr<files::Service> files_;
  std::shared_ptr<clip::Clipboard> clipboard_;
  std::shared_ptr<Registry> registry_;
  std::function<bool()> can_ask_;
};

}  // namespace orv::agent
