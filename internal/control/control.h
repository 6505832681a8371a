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

namespace orv::control {

// What a hook that changes something returns: nothing, or the agent's own
// message for the local user.
using Outcome = std::expected<void, Error>;

// The records below carry only what the API shows; they are separate from
// the session and capture records of the same names.
struct Monitor {
  int64_t ID = 0;
  std::string Name;
  int64_t W = 0;
  int64_t H = 0;
  bool Primary = false;
  bool operator==(const Monitor&) const = default;
};

// How a viewer described itself.
struct ViewerInfo {
  std::string App;
  std::string OS;
  std::string Browser;
  std::string Screen;
  std::string Ver;
  bool Empty() const { return App.empty() && OS.empty() && Browser.empty() && Screen.empty() && Ver.empty(); }
  bool operator==(const ViewerInfo&) const = default;
};

struct Session {
  std::string Sid;
  std::string Viewer;
  std::string Name;
  int64_t Since = 0;  // Unix seconds
  bool Authed = false;
  bool Relay = false;
  bool Input = false;
  bool Clip = false;
  bool Files = false;
  ViewerInfo Info;
  std::string Icon;
  std::string IP;
  bool operator==(const Session&) const = default;
};

struct ControllerKey {
  std::string Label;
  std::string Pub;  // standard base64 of the 32-byte Ed25519 key
  int64_t Added = 0;
  bool operator==(const ControllerKey&) const = default;
};

struct EulaInfo {
  std::string Version;
  std::string Hash;
  std::string Body;
  bool operator==(const EulaInfo&) const = default;
};

// A viewer waiting for the local user's approval.
struct Ask {
  std::string Sid;
  std::string Name;
  std::string IP;
  int64_t At = 0;  // Unix seconds
  bool operator==(const Ask&) const = default;
};

struct Status {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Version;
  std::string Server;
  bool Connected = false;
  bool Sharing = false;
  std::string AutoPasscode;
  std::string PasscodeMode;
  bool HasFixed = false;
  int64_t FPS = 0;
  double Scale = 0;
  int64_t Kbps = 0;
  std::string Video;
  std::string Encoder;
  bool AudioOn = false;
  std::string AudioSource;
  std::vector<Monitor> Monitors;
  std::vector<Session> Sessions;
  bool NoticeBar = false;
  bool AllowAsk = false;
  std::vector<ControllerKey> Controllers;
  std::optional<EulaInfo> EulaRequired;
  std::vector<Ask> Asks;
  bool operator==(const Status&) const = default;
};

// The agent's side of the API, one callback per action. An absent callback
// is answered 501 "unsupported" where the route allows it; the agent sets all
// of them. `Status` alone is required.
struct Hooks {
  std::function<control::Status()> Status;
  std::function<std::string()> RotatePasscode;  // returns the new automatic passcode
  std::function<Outcome(const std::string& passcode)> SetFixed;  // empty clears it
  std::function<Outcome(const std::string& mode)> SetPasscodeMode;
  std::function<Outcome(int64_t fps, double scale, int64_t kbps)> SetQuality;
  std::function<Outcome(bool on, const std::string& source)> SetAudio;
  std::function<Outcome(bool on)> SetSharing;
  std::function<Outcome(const std::string& name)> SetName;
  std::function<Outcome(const std::string& sid)> Disconnect;
  std::function<Outcome(const std::string& sid, bool input, bool clip, bool files)> SetPerm;
  std::function<void()> ShowPanel;
  std::function<Outcome(bool on)> SetNoticeBar;
  std::function<Outcome(bool on)> SetAllowAsk;
  std::function<Outcome(const std::string& label, const std::string& pub)> AddController;
  std::function<Outcome(const std::string& pub)> RemoveController;
  std::function<Outcome()> AcceptEula;
  std::function<std::vector<Ask>()> PendingAsks;
  // Whether a waiting request was answered.
  std::function<bool(const std::string& sid, bool allow)> AnswerAsk;
  std::function<void()> Quit;  // ends the process
};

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
