// Start-up steps of the server link: the HTTP client, server-key pinning,
// terms of use, enrollment and renaming, and what the signaling loop is given.
#include <fmt/format.h>

#include <memory>

#include "internal/base/agent_state.h"
#include "internal/server/eula.h"
#include "internal/server/server_api.h"
#include "cmd/orv-remote-host/startup.h"
#include "cmd/orv-remote-host/state.h"
#include "internal/base/log.h"
#include "internal/thumb/thumb.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

bool enrolled(const config::Shared& cfg) {
  return cfg.Read([](const config::Config& c) { return !c.ID.empty() && !c.Token.empty(); });
}

}  // namespace

Step CreateClient(Agent& a) {
  a.client = std::make_shared<server::HttpClient>(15s);
  return std::nullopt;
}

Step PinKey(Agent& a) {
  if (auto st = server::pinServerKey(*a.client, *a.cfg); !st) return fatal(fmt::format("server key check failed: {}", st.error()));
  return std::nullopt;
}

Step AcceptEulaCommand(Agent& a) {
  if (!a.opts.accept_eula) return std::nullopt;
  if (auto st = server::acceptCurrentEula(*a.client, *a.cfg); !st) return fatal(fmt::format("eula: {}", st.error()));
  return 0;
}

Step StartControlStep(Agent& a) {
  // A one-shot run beside a running agent must neither serve the API nor
  // replace that agent's control.json.
  if (a.opts.update_now || a.opts.accept_eula) return std::nullopt;
  if (!a.host) {
    // Nothing would stop a server: the device shares without the API.
    SetSharingEnabled(true);
    return std::nullopt;
  }
  HookDeps deps;
  deps.registry = a.sessions_registry;
  deps.cfg = a.cfg;
  deps.passcodes = a.passcodes;
  deps.state = a.state;
  deps.clock = a.clock;
  deps.quit = [host = a.host] {
    // An orderly stop: viewers are told "bye" and sessions close.
    log::Infof("quit requested through the control API; stopping");
    host->RequestStop(0);
  };
  if (a.monitors) deps.monitors = a.monitors;
  a.host->Start(std::make_unique<ControlPart>(a.data_dir, std::move(deps)));
  return std::nullopt;
}

Step CheckTerms(Agent& a) {
  if (server::checkEula(*a.client, *a.cfg) && !enrolled(*a.cfg)) {
    server::waitEula(*a.client, *a.cfg, a.data_dir, *a.clock, a.stop);
  }
  if (a.stop.stop_requested()) return 0;
  return std::nullopt;
}

Step StartBackground(Agent& a) {
  if (!a.host) return std::nullopt;
  a.host->Start(std::make_unique<LoopPart>("terms re-check", [client = a.client, cfg = a.cfg, clock = a.clock](
                                                                 std::stop_token stop) {
    server::eulaRecheckLoop(*client, *cfg, *clock, stop);
  }));
  // Not for one-shot runs beside a running agent, which uploads its own.
  if (!a.opts.update_now && !a.opts.accept_eula) {
    std::shared_ptr<thumb::Wallpaper> wallpaper = a.wallpaper ? a.wallpaper : thumb::NewSystemWallpaper();
    a.host->Start(std::make_unique<LoopPart>(
        "thumbnails", [client = a.client, cfg = a.cfg, clock = a.clock, wallpaper](std::stop_token stop) {
          thumb::thumbLoop(thumb::LoopDeps{client.get(), cfg.get(), wallpaper.get(), clock, nullptr}, stop);
        }));
  }
  return std::nullopt;
}

Step EnrollDevice(Agent& a) {
  while (!enrolled(*a.cfg)) {
    auto st = server::enroll(*a.client, *a.cfg);
    if (st) break;
    if (!Is(st.error(), server::errEulaRequired)) return fatal(fmt::format("enroll: {}", st.error()));
    server::waitEula(*a.client, *a.cfg, a.data_dir, *a.clock, a.stop);
    if (a.stop.stop_requested()) return 0;
  }
  return std::nullopt;
}

Step RenameDevice(Agent& a) {
  if (!a.opts.name.empty()) (void)server::renameOnServer(*a.client, *a.cfg);
  return std::nullopt;
}

Step StartSignaling(Agent& a) {
  if (!a.host) return std::nullopt;
  a.host->Start(std::make_unique<LoopPart>("signaling", [deps = MakeSignalingDeps(a), clock = a.clock](std::stop_token stop) {
    signaling::SignalingLoop(deps, *clock, stop);
  }));
  return std::nullopt;
}

signaling::SignalingDeps MakeSignalingDeps(Agent& a) {
  signaling::SignalingDeps d;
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
