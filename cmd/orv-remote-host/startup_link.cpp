// Start-up steps of the server link: the HTTP client, server-key pinning,
// terms of use, enrollment and renaming, and what the signaling loop is given.
#include <fmt/format.h>

#include <thread>

#include "cmd/orv-remote-host/agent_state.h"
#include "cmd/orv-remote-host/eula.h"
#include "cmd/orv-remote-host/server_api.h"
#include "cmd/orv-remote-host/startup.h"
#include "cmd/orv-remote-host/state.h"
#include "internal/base/log.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

// A fatal message: logged, and the program ends with status 1.
int fatal(std::string_view msg) {
  log::Line(msg);
  return 1;
}

bool enrolled(const config::Shared& cfg) {
  return cfg.Read([](const config::Config& c) { return !c.ID.empty() && !c.Token.empty(); });
}

}  // namespace

Step createClient(Agent& a) {
  a.client = std::make_shared<HttpClient>(15s);
  return std::nullopt;
}

Step pinKey(Agent& a) {
  if (auto st = pinServerKey(*a.client, *a.cfg); !st) return fatal(fmt::format("server key check failed: {}", st.error()));
  return std::nullopt;
}

Step acceptEulaCommand(Agent& a) {
  if (!a.opts.acceptEula) return std::nullopt;
  if (auto st = acceptCurrentEula(*a.client, *a.cfg); !st) return fatal(fmt::format("eula: {}", st.error()));
  return 0;
}

Step startControlStep(Agent& a) {
  // The local control API starts here with the registry's hooks; starting it
  // switches sharing on. Until it exists the device simply shares.
  SetSharingEnabled(true);
  return std::nullopt;
}

Step checkTerms(Agent& a) {
  if (checkEula(*a.client, *a.cfg) && !enrolled(*a.cfg)) waitEula(*a.client, *a.cfg, a.dataDir, *a.clock);
  return std::nullopt;
}

Step startBackground(Agent& a) {
  std::thread([client = a.client, cfg = a.cfg, clock = a.clock] { eulaRecheckLoop(*client, *cfg, *clock); }).detach();
  return std::nullopt;
}

Step enrollDevice(Agent& a) {
  while (!enrolled(*a.cfg)) {
    auto st = enroll(*a.client, *a.cfg);
    if (st) break;
    if (!Is(st.error(), errEulaRequired)) return fatal(fmt::format("enroll: {}", st.error()));
    waitEula(*a.client, *a.cfg, a.dataDir, *a.clock);
  }
  return std::nullopt;
}

Step renameDevice(Agent& a) {
  if (!a.opts.name.empty()) (void)renameOnServer(*a.client, *a.cfg);
  return std::nullopt;
}

Step updateNowCommand(Agent& a) {
  if (!a.opts.updateNow) return std::nullopt;
  return fatal("update: self-update is not available in this build");
}

SignalingDeps signalingDeps(Agent& a) {
  SignalingDeps d;
  d.client = a.client.get();
  d.cfg = a.cfg.get();
  d.sessions = a.sessions;
  d.registry = a.registry;
  d.keys = [pc = a.passcodes] { return pc->keys(); };
  d.rotate_passcode = [pc = a.passcodes] { pc->rotate(); };
  d.write_state = [cfg = a.cfg, pc = a.passcodes, state = a.state] { writeState(*state, *cfg, *pc); };
  d.pending = a.pending;
  return d;
}

}  // namespace orv::agent
