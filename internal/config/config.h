// The agent's persistent settings and identity: agent.json in the data
// directory, loaded with defaults and range rules and saved atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/config/passcode.h"

namespace orv::config {

inline constexpr const char* kFileName = "agent.json";

// Out-of-range stored values load as these.
inline constexpr int kDefaultFPS = 15;
inline constexpr double kDefaultScale = 1;
inline constexpr int kDefaultQuality = 60;
inline constexpr int kDefaultKbps = 6000;
// Above this the encoders' bit-rate arithmetic (kbps*1000*3/2) leaves 32 bits.
inline constexpr int kMaxKbps = 50000;

// One registered controller key.
struct ControllerKey {
  std::string Label;
  std::string Pub;    // Ed25519 public key, standard base64 of 32 bytes
  int64_t Added = 0;  // Unix seconds; left out of the file when 0

  bool operator==(const ControllerKey&) const = default;
};

// The settings record. Fields are in the order of the file's keys.
struct Config {
  std::string Server;
  std::string ServerKey;
  std::string ID;
  std::string Token;
  std::string Name;
  std::string Seed;
  std::string PasscodeMode = "auto";
  std::string FixedSalt;
  std::string FixedKey;
  std::string AutoRotate = "session";
  int FPS = kDefaultFPS;
  double Scale = kDefaultScale;
  int Quality = kDefaultQuality;
  int Kbps = kDefaultKbps;
  std::string Video = "h264";
  bool Audio = true;
  std::string AudioSource = "system";
  std::optional<bool> NoticeBar;
  std::optional<bool> AllowAsk;
  std::vector<ControllerKey> ControllerKeys;
  std::string EulaAccepted;

  // Full path of agent.json (empty for a record that was not loaded).
  const std::string& Path() const { return path_; }

  // Writes the record to Path() + ".tmp" (0600) and renames it over agent.json.
  // Saves of all records in the process run one at a time.
  Status Save() const;

  // The 64-byte Ed25519 private key (seed followed by public key). Fails only
  // for a record whose seed is not 32 bytes of standard base64, which Load
  // never returns.
  Result<Bytes> PrivateKey() const;
  // The 32-byte public key, standard base64 (44 characters).
  Result<std::string> PublicKeyB64() const;

  // Stores a new salt and the derived key of the passcode, then saves. A
  // passcode shorter than 6 UTF-8 bytes is refused and changes nothing.
  Status SetFixedPasscode(std::string_view passcode);

  // Absent means true.
  bool ShowNoticeBar() const { return NoticeBar.value_or(true); }
  bool AskAllowed() const { return AllowAsk.value_or(true); }
  // Store a present value; they do not save.
  void SetNoticeBar(bool on) { NoticeBar = on; }
  void SetAllowAsk(bool on) { AllowAsk = on; }

  // The file form: keys in field order, 2-space indent, no final newline.
  std::string Serialize() const;

  bool operator==(const Config&) const = default;

 private:
  friend Result<Config> Load(const std::string& dir);
  std::string path_;
};

// The default data directory: $ProgramData/orv-remote, or
// $HOME/.config/orv-remote when ProgramData is empty.
std::string DefaultDir();

// Creates the directory (0700), reads agent.json over the defaults, generates
// and saves a device key on first use, and applies the range rules.
Result<Config> Load(const std::string& dir);

// The one Config of the process behind its lock. Readers copy what they need;
// writers change it under the lock. Changes that must reach the disk go
// through UpdateAndSave (or Save), which keep saves in the order of changes.
class Shared {
 public:
  explicit Shared(Config cfg) : cfg_(std::move(cfg)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  Config Snapshot() const {
    std::lock_guard lock(mu_);
    return cfg_;
  }

  // Runs fn on the record under the lock and returns its result; fn must not
  // do I/O or take other locks.
  template <typename F>
  auto Read(F&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(static_cast<const Config&>(cfg_));
  }
  template <typename F>
  auto Update(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(cfg_);
  }

  // Changes the record in memory and saves a copy of the result (the lock is
  // not held while writing the file).
  Status UpdateAndSave(const std::function<void(Config&)>& fn);
  // Like UpdateAndSave, for a change that may be refused: an error from fn
  // leaves the record untouched and nothing is saved.
  Status TryUpdateAndSave(const std::function<Status(Config&)>& fn);
  Status Save();

 private:
  mutable std::mutex mu_;
  std::mutex save_mu_;  // keeps change-and-save sequences in order
  Config cfg_;
};

}  // namespace orv::config
