// Records shared by the session module: quality, rights, peers, what a viewer
// says about itself, controller keys, passcode keys and the inbound control
// message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/audio/audio.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/passcode.h"

namespace orv::session {

struct Quality {
  int FPS = 0;
  double Scale = 0;
  int Q = 0;
  int Kbps = 0;
  friend bool operator==(const Quality&, const Quality&) = default;
};
OrderedJson ToJson(const Quality& q);

struct Perm {
  bool Input = true;
  bool Clip = true;
  bool Files = true;
  friend bool operator==(const Perm&, const Perm&) = default;
};
OrderedJson ToJson(const Perm& p);

// Bits of a session's withdrawn rights; 0 means everything is allowed.
constexpr uint32_t kPermInput = 1;
constexpr uint32_t kPermClip = 2;
constexpr uint32_t kPermFiles = 4;
uint32_t PermBits(const Perm& p);
Perm PermFromBits(uint32_t bits);

struct Peer {
  std::string Name;
  std::string ID;
  int64_t Since = 0;
  bool Self = false;
  bool Input = false;
  friend bool operator==(const Peer&, const Peer&) = default;
};
OrderedJson ToJson(const Peer& p);
OrderedJson ToJson(const std::vector<Peer>& peers);

struct ViewerInfo {
  std::string App;
  std::string OS;
  std::string Browser;
  std::string Screen;
  std::string Ver;
  friend bool operator==(const ViewerInfo&, const ViewerInfo&) = default;
};
OrderedJson ToJson(const ViewerInfo& v);

struct Controller {
  std::string Label;
  Bytes Pub;  // Ed25519 public key, 32 bytes
};

// The passcode keys a challenge is built from (owned by the passcode store).
using Keys = config::Keys;

// Audio settings as offered to and reported to a viewer.
using AudioConfig = audio::Config;

// Every inbound control message decodes into this one record: unknown keys are
// ignored, absent or null keys stay zero, key names match regardless of case.
struct CtrlMsg {
  std::string T;
  std::string A;
  std::string F;
  std::string Mode;
  int64_t ID = 0;
  int64_t FPS = 0;
  double Scale = 0;
  int64_t Q = 0;
  int64_t Kbps = 0;
  std::optional<bool> On;
  std::string Source;
  int64_t Channels = 0;
  int64_t FrameMs = 0;
  int64_t Bitrate = 0;
  std::string Text;
  std::string VName;
  std::optional<ViewerInfo> VInfo;
  std::string VIcon;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
  std::string Key;
  std::string Sig;
  std::string Pub;
  bool H264 = false;
  bool All = false;
  bool CDP = false;
  int64_t Max = 0;
};

// Fails on invalid JSON, a non-object, or a value of the wrong type.
Result<CtrlMsg> DecodeCtrlMsg(std::string_view text);

}  // namespace orv::session
