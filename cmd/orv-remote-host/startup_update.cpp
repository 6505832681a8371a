// Start-up steps of self-update: the report of the previous run's update, the
// one-shot check of update-now and the background loop.
#include <fmt/format.h>

#include <memory>

#include "cmd/orv-remote-host/startup.h"
#include "internal/base/log.h"
#include "internal/base/version.h"

namespace orv::agent {

Step ReportPreviousUpdate(Agent& a) {
  if (a.exe.empty()) {
    auto exe = update::ExecutablePath();
    if (!exe) {
      log::Infof("update: {}", exe.error());
      return std::nullopt;
    }
    a.exe = *exe;
  }
  if (auto line = update::TakePendingMarker(a.exe, kVersion)) log::Line(*line);
  return std::nullopt;
}

update::Options UpdateOptions(Agent& a) {
  update::Options o;
  const config::Config c = a.cfg->Snapshot();
  o.Server = c.Server;
  o.Platform = kPlatform;
  o.Version = kVersion;
  o.ServerKey = c.ServerKey;
  o.Executable = a.exe;
  if (a.opts.update_interval > 0) {
    o.Interval = std::chrono::seconds(a.opts.update_interval);
    o.FirstDelay = std::min<std::chrono::milliseconds>(update::kFirstDelay, o.Interval);
  }
  o.clock = a.clock;
  return o;
}

Step UpdateNowCommand(Agent& a) {
  if (!a.opts.update_now) return std::nullopt;
  update::Options o = UpdateOptions(a);
  // The one-shot check replaces the program but leaves running what runs.
  o.AfterApply = [] {};
  if (auto st = update::Once(a.stop, o); !st) return fatal(fmt::format("update: {}", st.error()));
  log::Infof("update: 確認おわり");
  return 0;
}

Step StartUpdateLoop(Agent& a) {
  if (a.opts.no_update || !a.host) return std::nullopt;
  update::Options o = UpdateOptions(a);
  o.Busy = [registry = a.sessions_registry] { return registry->Count() > 0; };
  o.AfterApply = [host = a.host, restart = a.restart] {
    // The new program starts once everything has stopped in order.
    restart->store(true);
    host->RequestStop(0);
  };
  a.host->Start(std::make_unique<LoopPart>("self-update", [o](std::stop_token stop) { update::Run(stop, o); }));
  return std::nullopt;
}

}  // namespace orv::agent
