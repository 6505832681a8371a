// Service mode: the agent installed as an auto-start Windows service that
// does not run the agent itself but keeps one helper copy of it (the same
// executable with "--session-helper") running in the active console session,
// so that it is reachable at the logon screen and on elevation prompts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv::svc {

inline constexpr const char* kName = "orv-remote-agent";
inline constexpr const char* kDisplayName = "orv-remote agent";
inline constexpr const char* kDescription = "orv-remote 遠隔操作ホスト(ログオン画面・UAC 対応)";
// The console session id while there is none (sessions switching).
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;
inline constexpr std::chrono::milliseconds kTick{2000};

// One argument quoted by the Windows command-line rules, so that the C
// runtime and CommandLineToArgvW give it back unchanged.
std::string QuoteArg(std::string_view arg);
// Each part quoted, joined by single spaces.
std::string CommandLine(const std::vector<std::string>& parts);
// What the service is registered with: the executable, "--service", the arguments.
std::string ServiceCommandLine(const std::string& exe, const std::vector<std::string>& args);
// What the helper is started with: the executable, the arguments, "--session-helper".
std::string HelperCommandLine(const std::string& exe, const std::vector<std::string>& args);

// A started helper. Terminate ends it and waits (briefly) until it has ended.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  virtual bool Alive() = 0;
  virtual void Terminate() = 0;
};

// The machine's console sessions, as the supervisor sees them.
class Console {
 public:
  virtual ~Console() = default;
  // The active console session's id; kNoConsoleSession while there is none.
  virtual uint32_t ActiveSession() = 0;
  // Starts the helper in `session`.
  virtual Result<std::unique_ptr<HelperProcess>> Launch(uint32_t session) = 0;
};

// Keeps one helper running in the active console session: started when there
// is none, started again when it died, moved when the console session changes.
// A failed start is tried again on the next tick, without a message.
// Threading: one thread (the supervising task) calls everything.
class Supervisor {
 public:
  explicit Supervisor(Console& console) : console_(console) {}
  ~Supervisor() { Stop(); }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void Tick();
  // Ends the helper, if there is one.
  void Stop();
  bool HasHelper() const { return helper_ != nullptr; }
  // The session the helper was last started for; kNoConsoleSession before any.
  uint32_t Session() const { return session_; }

 private:
  Console& console_;
  std::unique_ptr<HelperProcess> helper_;
  uint32_t session_ = kNoConsoleSession;
};

// Ticks a supervisor at once and then every `every` until `stop` is
// requested; ends the helper before it returns.
void Supervise(Console& console, std::stop_token stop, std::chrono::milliseconds every = kTick);

// The service manager's side, on Windows; elsewhere each fails.
// Registers the service with the command line ServiceCommandLine(exe, args) and starts it.
Status Install(const std::string& exe, const std::vector<std::string>& args);
// Stops the service (ignoring a failure), waits 1 s and deletes it.
Status Uninstall();
// Whether the service manager started this process as a service.
bool IsService();
// Runs as the service until the service manager stops it; `args` are the
// arguments after the program name without "--service".
Status Run(const std::vector<std::string>& args);

}  // namespace orv::svc
