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
#include "internal/clip/clip.h"
#include "internal/encoder/encoder.h"
#include "internal/input/input.h"
#include "internal/webrtc/webrtc.h"

namespace orv::agent {
namespace {

void PrintToStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Step ParseCommandLine(Agent& a, const std::vector<std::string>& args) {
  a.args = args;
  auto opts = ParseOptions(args);
  if (!opts) {
    if (Is(opts.error(), kHelpRequested)) {
      PrintToStderr(Usage());
      return 0;
    }
    PrintToStderr(opts.error().text() + "\n" + Usage());
    return 2;
  }
  a.opts = std::move(*opts);
  a.data_dir = a.opts.data;
  return std::nullopt;
}

Step ServiceCommands(Agent& a) {
  return handleService(a.opts.install_service, a.opts.uninstall_service, a.args);
}

Step LoadConfig(Agent& a) {
  auto c = config::Load(a.data_dir);
  if (!c) return fatal(c.error().text());
  if (a.opts.reset_identity) {
    // Only the agent that holds the machine-wide lock may discard the
    // identity: a second start beside a running agent would take the key,
    // identifier and token from under it. Refused, the start goes on to save
    // its other options and ends at step 12, like any second start.
    if (!a.instance) a.instance = AcquireSingleInstanceNamed(a.instance_lock_name);
    a.reset_refused = !a.instance;
  }
  if (a.opts.reset_identity && !a.reset_refused) {
    ::unlink(c->Path().c_str());  // a failure to delete is ignored
    c = config::Load(a.data_dir);
    if (!c) return fatal(c.error().text());
  }
  a.loaded = std::move(*c);
  return std::nullopt;
}

Step AmendConfig(Agent& a) {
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

  if (!o.passcode_mode.empty()) c.PasscodeMode = o.passcode_mode;

  if (!o.set_passcode.empty()) {
    if (auto st = c.SetFixedPasscode(o.set_passcode); !st) return fatal(st.error().text());
    if (c.PasscodeMode == "auto") c.PasscodeMode = "both";
  }

  // Stored unchecked; the range rules apply at the next load.
  if (o.fps > 0) c.FPS = o.fps;
  if (o.scale > 0) c.Scale = o.scale;
  if (o.quality > 0) c.Quality = o.quality;
  if (o.kbps > 0) c.Kbps = o.kbps;
  if (!o.video.empty()) c.Video = o.video;
  if (!o.audio_source.empty()) c.AudioSource = o.audio_source;
  if (!o.audio.empty()) c.Audio = o.audio == "on";
  return std::nullopt;
}

Step SaveConfig(Agent& a) {
  if (auto st = a.loaded.Save(); !st) return fatal(st.error().text());
  a.cfg = std::make_shared<config::Shared>(a.loaded);
  return std::nullopt;
}

Step configure(Agent& a, const std::vector<std::string>& args) {
  if (auto s = ParseCommandLine(a, args)) return s;  // 1
  if (auto s = EncoderPreference(a)) return s;  // 2
  if (auto s = ServiceCommands(a)) return s;  // 3
  if (auto s = LoadConfig(a)) return s;       // 4-5
  if (auto s = AmendConfig(a)) return s;      // 6-10
  return SaveConfig(a);                       // 11
}

Step TakeInstanceLock(Agent& a) {
  const std::string refused = fmt::format(fmt::runtime(kInstanceRunningMessage), config::DefaultDir());
  // A reset refused at step 5 ends here in every mode: running on would use
  // the identity that was asked to go.
  if (a.reset_refused) return fatal(refused);
  if (a.instance) return std::nullopt;  // taken for reset-identity
  if (a.opts.update_now || a.opts.accept_eula) return std::nullopt;
  a.instance = AcquireSingleInstanceNamed(a.instance_lock_name);
  if (!a.instance) return fatal(refused);
  return std::nullopt;
}

Step CreatePasscodes(Agent& a) {
  a.passcodes = std::make_shared<Passcodes>(a.cfg, a.data_dir);
  a.state = std::make_shared<StateFile>(a.data_dir);
  a.passcodes->rotate();
  if (auto st = a.passcodes->LoadFixed(); !st) log::Infof("{}", st.error().text());
  return std::nullopt;
}

Step announce(Agent& a) {
  printBanner(a.cfg->Snapshot(), *a.passcodes);
  writeState(*a.state, *a.cfg, *a.passcodes);
  return std::nullopt;
}

Step EncoderPreference(Agent& a) {
  encoder::SetPreference(a.opts.encoder);
  return std::nullopt;
}

Step HelperModeStep(Agent& a) {
  // The one-hyphen form parses as an option but does not count here.
  if (std::find(a.args.begin(), a.args.end(), "--session-helper") != a.args.end()) {
    input::SetHelperMode(true);
    log::Infof("running as in-session helper (input-desktop follow enabled)");
  }
  return std::nullopt;
}

Step SharedObjects(Agent& a) {
  auto limiter = std::make_shared<session::AuthLimiter>();
  // One injector, one file service and one clipboard (with its one X
  // connection and thread) for all viewers; every session serves its viewer's
  // "file" channel through the file service, and the clipboard connects when a
  // viewer first uses it.
  auto factory = std::make_shared<WebRTCSessions>(a.cfg, input::New(), limiter, std::make_shared<files::Service>(),
                                                  clip::NewSystemClipboard());
  factory->SetRegistry(a.sessions_registry, [r = a.sessions_registry] { return r->ControlRunning(); });
  a.registry = a.sessions_registry.get();
  a.sessions = factory.get();
  a.owned_sessions = std::move(factory);
  a.pending = std::make_shared<session::PendingLimit>();
  // Stopped after signaling, which closes every session.
  if (a.host) a.host->Start(std::make_unique<StopHookPart>("viewer sessions", [] { webrtc::WaitTeardowns(); }));
  return std::nullopt;
}

int fatal(std::string_view msg) {
  log::Line(msg);
  return 1;
}

namespace {

int runAgent(Agent& a, const std::vector<std::string>& args) {
  HostProcess host;
  // Before any other thread starts: they inherit the blocked signals.
  SignalWatcher signals([&host](int sig) {
    log::Infof("{} received; stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    host.RequestStop(0);
  });
  a.host = &host;
  a.stop = host.StopToken();
  if (auto s = configure(a, args)) return *s;          // 1-11
  if (auto s = ReportPreviousUpdate(a)) return *s;
  if (auto s = TakeInstanceLock(a)) return *s;         // 12
  if (auto s = CreateClient(a)) return *s;             // 13
  if (auto s = PinKey(a)) return *s;                   // 14
  if (auto s = AcceptEulaCommand(a)) return *s;        // 15
  if (auto s = CreatePasscodes(a)) return *s;          // 16
  if (auto s = StartControlStep(a)) return *s;         // 17
  if (auto s = CheckTerms(a)) return *s;               // 18
  if (auto s = StartBackground(a)) return *s;          // 19: terms re-check, thumbnails
  if (auto s = EnrollDevice(a)) return *s;             // 20
  if (auto s = RenameDevice(a)) return *s;             // 21
  if (auto s = HelperModeStep(a)) return *s;           // 22
  if (auto s = announce(a)) return *s;                 // 23
  if (auto s = SharedObjects(a)) return *s;            // 24 (the file service joins here)
  if (auto s = UpdateNowCommand(a)) return *s;         // 25
  if (auto s = StartUpdateLoop(a)) return *s;          // 26
  if (auto s = StartSignaling(a)) return *s;           // 27
  return host.Run();
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  Agent a;
  // The desktop's notice bar and viewer windows (tests keep a registry that
  // draws nothing).
  a.sessions_registry = std::make_shared<Registry>(SystemClock(), std::make_unique<notice::Notice>(notice::DesktopBackend()));
  int code = runAgent(a, args);
  // Every part has stopped and the signal mask is restored: an applied update
  // starts the new program in place of this process, with the same arguments.
  if (a.restart->load()) {
    a.instance.reset();  // the new program takes the machine-wide lock itself
    Error e = update::RestartSelf(a.exe, a.args);
    log::Infof("update: {}", e);
    return 1;
  }
  return code;
}

}  // namespace orv::agent
