// The records the control API shows and the hooks through which it acts on
// the agent. Kept apart from the server (control.h) so that the request
// handling builds without the server's threading headers.
//
// Threading: the agent's hooks are called from several request threads at
// once and from Notify's caller; they must be safe for that.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace orv::control
