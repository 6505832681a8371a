// The local control API: a small HTTP API on 127.0.0.1 through which a
// desktop companion app reads the agent's status, follows it live and changes
// its settings. The API knows nothing of the agent's internals: every action
// goes through one callback of `Hooks`, which the agent fills in.
//
// The port is chosen by the system and published, with a fresh random bearer
// token, in `control.json` in the agent's data directory.
//
// Threading: each connection is served on its own thread, so hooks are called
// from several threads at once and must be safe for that. `Notify` may be
// called from any thread and never waits for a subscriber.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/control/hooks.h"

namespace orv::control {

// Tunables of the server beyond what the agent sets; the defaults are what
// the agent runs with. Tests shorten them or bring their own clock.
struct ServerOptions {
  // Drives the event stream's refresh tick and the quit delay. Null: the
  // system clock. Must outlive the server.
  Clock* clock = nullptr;
  std::chrono::milliseconds refresh{5000};       // an event at least this often
  std::chrono::milliseconds quit_delay{200};     // between the reply to /quit and Quit
  std::chrono::milliseconds header_timeout{5000};  // to read one request's header
  std::chrono::milliseconds body_timeout{10000};   // to read its body
  // A subscriber that takes longer than this to accept one event is dropped.
  std::chrono::milliseconds write_timeout{30000};
  int max_subscribers = 16;
  int max_connections = 64;  // connections beyond this are closed unanswered
};

// One running API. Destroying it stops serving and joins its threads
// (`control.json` stays behind).
class Server {
 public:
  virtual ~Server() = default;
  // Pushes the current status to every event-stream subscriber without
  // waiting: a subscriber whose queue is full misses this update.
  virtual void Notify() = 0;
  virtual int Port() const = 0;
  virtual std::string Token() const = 0;
  // The path of control.json.
  virtual std::string ControlFile() const = 0;
};

// Listens on 127.0.0.1 with a system-chosen port, writes control.json (0600,
// replacing any earlier one) into `data_dir` and serves on background threads.
Result<std::unique_ptr<Server>> Start(const std::string& data_dir, Hooks hooks, ServerOptions options = {});

// Notify on a server that may be missing (null does nothing).
void Notify(Server* server);

}  // namespace orv::control
