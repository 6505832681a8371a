#include "cmd/orv-remote-host/startup.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/orv-remote-host/service.h"
#include "cmd/orv-remote-host/sessions.h"
#include "cmd/orv-remote-host/state.h"
#include "internal/base/files.h"
#include "internal/base/host.h"
#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/encoder/encoder.h"
#include "internal/input/input.h"
#include "internal/webrtc/webrtc.h"

namespace orv::agent {
namespace {

void printToStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Step parseCommandLine(Agent& a, const std::vector<std::string>& args) {
  a.args = args;
  auto opts = ParseOptions(args);
  if (!opts) {
    if (Is(opts.error(), kHelpRequested)) {
      printToStderr(Usage());
      return 0;
    }
    printToStderr(opts.error().text() + "\n" + Usage());
    return 2;
  }
  a.opts = std::move(*opts);
  a.dataDir = a.opts.data;
  return std::nullopt;
}

Step serviceCommands(Agent& a) {
  return handleService(a.opts.installService, a.opts.uninstallService, a.args);
}

Step loadConfig(Agent& a) {
  auto c = config::Load(a.dataDir);
  if (!c) return fatal(c.error().text());
  if (a.opts.resetIdentity) {
    // Only the agent that holds the machine-wide lock may discard the
    // identity: a second start beside a running agent would take the key,
    // identifier and token from under it. Refused, the start goes on to save
    // its other options and ends at step 12, like any second start.
    if (!a.instance) a.instance = acquireSingleInstanceNamed(a.instanceLockName);
    a.resetRefused = !a.instance;
  }
  if (a.opts.resetIdentity && !a.resetRefused) {
    ::unlink(c->Path().c_str());  // a failure to delete is ignored
    c = config::Load(a.dataDir);
    if (!c) return fatal(c.error().text());
  }
  a.loaded = std::move(*c);
  return std::nullopt;
}

Step amendConfig(Agent& a) {
  const Options& o = a.opts;
  config::Config& c = a.loaded;

  if (!o.server.empty()) {
    std::string s = o.server;
    while (!s.empty() && s.back() == '/') s.pop_back();
    c.Server = s;
  }
  if (c.Server.empty()) return fatal("--server is required on first run");
  if (!url::HasHttpScheme(c.Server)) {
    return fatal(fmt::format("server address must begin with http:// or https:// (got \"{}\")", c.Server));
  }

  if (!o.name.empty()) c.Name = o.name;
  if (c.Name.empty()) c.Name = HostName();

  if (!o.passcodeMode.empty()) c.PasscodeMode = o.passcodeMode;

  if (!o.setPasscode.empty()) {
    if (auto st = c.SetFixedPasscode(o.setPasscode); !st) return fatal(st.error().text());
    if (c.PasscodeMode == "auto") c.PasscodeMode = "both";
  }

  // Stored unchecked; the range rules apply at the next load.
  if (o.fps > 0) c.FPS = o.fps;
  if (o.scale > 0) c.Scale = o.scale;
  if (o.quality > 0) c.Quality = o.quality;
  if (o.kbps > 0) c.Kbps = o.kbps;
  if (!o.video.empty()) c.Video = o.video;
  if (!o.audioSource.empty()) c.AudioSource = o.audioSource;
  if (!o.audio.empty()) c.Audio = o.audio == "on";
  return std::nullopt;
}

Step saveConfig(Agent& a) {
  if (auto st = a.loaded.Save(); !st) return fatal(st.error().text());
  a.cfg = std::make_shared<config::Shared>(a.loaded);
  return std::nullopt;
}

Step configure(Agent& a, const std::vector<std::string>& args) {
  if (auto s = parseCommandLine(a, args)) return s;  // 1
  if (auto s = encoderPreference(a)) return s;  // 2
  if (auto s = serviceCommands(a)) return s;  // 3
  if (auto s = loadConfig(a)) return s;       // 4-5
  if (auto s = amendConfig(a)) return s;      // 6-10
  return saveConfig(a);                       // 11
}

Step takeInstanceLock(Agent& a) {
  const std::string refused = fmt::format(fmt::runtime(kInstanceRunningMessage), config::DefaultDir());
  // A reset refused at step 5 ends here in every mode: running on would use
  // the identity that was asked to go.
  if (a.resetRefused) return fatal(refused);
  if (a.instance) return std::nullopt;  // taken for reset-identity
  if (a.opts.updateNow || a.opts.acceptEula) return std::nullopt;
  a.instance = acquireSingleInstanceNamed(a.instanceLockName);
  if (!a.instance) return fatal(refused);
  return std::nullopt;
}

Step createPasscodes(Agent& a) {
  a.passcodes = std::make_shared<Passcodes>(a.cfg, a.dataDir);
  a.state = std::make_shared<StateFile>(a.dataDir);
  a.passcodes->rotate();
  if (auto st = a.passcodes->loadFixed(); !st) log::Infof("{}", st.error().text());
  return std::nullopt;
}

Step announce(Agent& a) {
  printBanner(a.cfg->Snapshot(), *a.passcodes);
  writeState(*a.state, *a.cfg, *a.passcodes);
  return std::nullopt;
}

Step encoderPreference(Agent& a) {
  encoder::SetPreference(a.opts.encoder);
  return std::nullopt;
}

Step helperMode(Agent& a) {
  // The one-hyphen form parses as an option but does not count here.
  if (std::find(a.args.begin(), a.args.end(), "--session-helper") != a.args.end()) {
    input::SetHelperMode(true);
    log::Infof("running as in-session helper (input-desktop follow enabled)");
  }
  return std::nullopt;
}

Step sharedObjects(Agent& a) {
  auto limiter = std::make_shared<session::AuthLimiter>();
  auto factory = std::make_shared<WebRTCSessions>(a.cfg, input::New(), limiter);
  a.sessions = factory.get();
  a.ownedSessions = std::move(factory);
  a.pending = std::make_shared<session::PendingLimit>();
  // Stopped after signaling, which closes every session.
  if (a.host) a.host->Start(std::make_unique<StopHookPart>("viewer sessions", [] { webrtc::WaitTeardowns(); }));
  return std::nullopt;
}

int fatal(std::string_view msg) {
  log::Line(msg);
  return 1;
}

int Run(const std::vector<std::string>& args) {
  Agent a;
  HostProcess host;
  // Before any other thread starts: they inherit the blocked signals.
  SignalWatcher signals([&host](int sig) {
    log::Infof("{} received; stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    host.RequestStop(0);
  });
  a.host = &host;
  a.stop = host.StopToken();
  if (auto s = configure(a, args)) return *s;          // 1-11
  if (auto s = takeInstanceLock(a)) return *s;         // 12
  if (auto s = createClient(a)) return *s;             // 13
  if (auto s = pinKey(a)) return *s;                   // 14
  if (auto s = acceptEulaCommand(a)) return *s;        // 15
  if (auto s = createPasscodes(a)) return *s;          // 16
  if (auto s = startControlStep(a)) return *s;         // 17
  if (auto s = checkTerms(a)) return *s;               // 18
  if (auto s = startBackground(a)) return *s;          // 19: terms re-check (the thumbnail loop joins here)
  if (auto s = enrollDevice(a)) return *s;             // 20
  if (auto s = renameDevice(a)) return *s;             // 21
  if (auto s = helperMode(a)) return *s;               // 22
  if (auto s = announce(a)) return *s;                 // 23
  if (auto s = sharedObjects(a)) return *s;            // 24 (the file service joins here)
  if (auto s = updateNowCommand(a)) return *s;         // 25
  // 26: the self-update loop starts here unless no-update is set.
  if (auto s = startSignaling(a)) return *s;           // 27
  return host.Run();
}

}  // namespace orv::agent
