// Start-up: the program's entry after main. Run is a fixed sequence of small
// steps over one Agent record; each step returns the exit status to end with,
// or nothing to go on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/server/http_client.h"
#include "cmd/orv-remote-host/control_wire.h"
#include "cmd/orv-remote-host/host_process.h"
#include "cmd/orv-remote-host/options.h"
#include "cmd/orv-remote-host/passcodes.h"
#include "internal/signaling/signaling.h"
#include "cmd/orv-remote-host/single_instance.h"
#include "cmd/orv-remote-host/state.h"
#include "internal/config/config.h"
#include "internal/thumb/thumb.h"
#include "internal/update/update.h"

namespace orv::agent {

inline constexpr const char* kInstanceRunningMessage =
    "この機械では既に ORV Remote のエージェントが動いています。\n"
    "  二重に動かすと端末 ID が 2 つできてしまうため、起動しません。\n"
    "  動いているほうを止めるか、そちらの設定を使ってください\n"
    "  (常駐版: {})";

// What start-up builds and hands on; lives for the whole process.
struct Agent {
  std::vector<std::string> args;  // the arguments after the program name
  Options opts;
  std::string data_dir;
  // The record while start-up loads and amends it (steps 4-11) ...
  config::Config loaded;
  // ... and the process's one guarded record from step 11 on.
  std::shared_ptr<config::Shared> cfg;
  std::optional<InstanceLock> instance;
  // The name of the machine-wide lock (tests use names of their own).
  std::string instance_lock_name = kInstanceLockName;
  // reset-identity found the lock held by another agent and reset nothing.
  bool reset_refused = false;
  std::shared_ptr<Passcodes> passcodes;
  // state.json, whose writers take turns (step 16 on).
  std::shared_ptr<StateFile> state;
  // The HTTP client of start-up and the background loops (step 13).
  std::shared_ptr<server::HttpClient> client;
  // Sleeps of the terms wait and the reconnect loop (a fake in tests).
  Clock* clock = &SystemClock();
  // Who makes viewer sessions and keeps their registry.
  signaling::SessionFactory* sessions = &signaling::UnavailableSessions();
  signaling::SessionRegistry* registry = &signaling::NoRegistry();
  // The agent's registry of live sessions, behind `registry` once step 24 ran.
  std::shared_ptr<Registry> sessions_registry = std::make_shared<Registry>();
  // The monitors the control API lists (empty: the capture backend's; tests
  // bring their own).
  std::function<std::vector<control::Monitor>()> monitors;
  // The factory made at step 24, when this build has viewer sessions.
  std::shared_ptr<signaling::SessionFactory> owned_sessions;
  // Bounds the viewer sessions not yet admitted (step 24).
  std::shared_ptr<session::PendingLimit> pending;
  // The process the long-lived parts start in (null: steps start none), and
  // its stop request, which ends the steps that wait.
  HostProcess* host = nullptr;
  std::stop_token stop;
  // The wallpaper of the thumbnail loop (null: the desktop's own).
  std::shared_ptr<thumb::Wallpaper> wallpaper;
  // This process's program, resolved at start (the file an update replaces).
  std::string exe;
  // Set by the self-update loop once it has put a new program in place: the
  // process stops in order and then starts the new program.
  std::shared_ptr<std::atomic<bool>> restart = std::make_shared<std::atomic<bool>>(false);
};

using Step = std::optional<int>;

// A fatal message: logged, and the program ends with status 1 (returned).
int fatal(std::string_view msg);

// Step 1: parse the options; usage errors end with 2, a help request with 0.
Step ParseCommandLine(Agent& a, const std::vector<std::string>& args);
// Step 3: Windows-service commands.
Step ServiceCommands(Agent& a);
// Steps 4-5: load agent.json (again after deleting it for reset-identity,
// which takes the single-instance lock first).
Step LoadConfig(Agent& a);
// Steps 6-10: apply the options to the loaded record.
Step AmendConfig(Agent& a);
// Step 11: save the record and put it behind its lock (a.cfg).
Step SaveConfig(Agent& a);
// Steps 1-11 in order.
Step configure(Agent& a, const std::vector<std::string>& args);
// Step 12: the single-instance lock (skipped for update-now and accept-eula,
// unless reset-identity took it already).
Step TakeInstanceLock(Agent& a);
// Step 16: the passcode store with its first automatic passcode and the fixed key.
Step CreatePasscodes(Agent& a);
// Step 13: the HTTP client for start-up and the background loops (15 s per request).
Step CreateClient(Agent& a);
// Step 14: check and pin the server's signing key.
Step PinKey(Agent& a);
// Step 15: with accept-eula, record acceptance of the current terms and end.
Step AcceptEulaCommand(Agent& a);
// Step 17: the local control API as a part of a.host, which also switches
// sharing on (without a.host, only sharing); not for update-now and
// accept-eula runs.
Step StartControlStep(Agent& a);
// Step 18: check the terms; an unenrolled device waits for acceptance.
Step CheckTerms(Agent& a);
// Step 19: the background tasks (daily terms re-check, wallpaper thumbnails),
// as parts of a.host.
Step StartBackground(Agent& a);
// Step 20: enroll an unenrolled device, waiting for terms acceptance when asked.
Step EnrollDevice(Agent& a);
// Step 21: a name given on this command line goes to the server.
Step RenameDevice(Agent& a);
// Step 2: the H.264 encoder preference.
Step EncoderPreference(Agent& a);
// Step 22: "--session-helper" (exactly, two hyphens) turns on the input helper mode.
Step HelperModeStep(Agent& a);
// Step 24: the objects every viewer session shares: the failed-login limiter,
// the input injector, and the session factory built on them; the sessions'
// part of a.host, whose stop waits until every closed session is torn down.
Step SharedObjects(Agent& a);
// Step 23: the banner and state.json.
Step announce(Agent& a);
// Before step 12: the outcome of an update applied by the previous run.
Step ReportPreviousUpdate(Agent& a);
// The update options of steps 25 and 26.
update::Options UpdateOptions(Agent& a);
// Step 25: with update-now, one update check, then end.
Step UpdateNowCommand(Agent& a);
// Step 26: the self-update loop as a part of a.host, unless no-update is set.
Step StartUpdateLoop(Agent& a);
// Step 27: what signaling works with ...
signaling::SignalingDeps MakeSignalingDeps(Agent& a);
// ... and the signaling connection with its reconnecting loop, as a part of a.host.
Step StartSignaling(Agent& a);

// The program: the steps above, then the started parts run until SIGTERM or
// SIGINT, which stops them in reverse order and ends with status 0.
int Run(const std::vector<std::string>& args);

}  // namespace orv::agent
