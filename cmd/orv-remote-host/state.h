// What the agent shows about itself: the start-up banner on standard output
// and state.json in the data directory, read by other programs on the PC.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "cmd/orv-remote-host/passcodes.h"
#include "internal/config/config.h"

namespace orv::agent {

inline constexpr const char* kStateFileName = "state.json";

// RFC 3339 local time with whole seconds and the UTC offset ("Z" for UTC).
std::string rfc3339Local(std::time_t t);

// The contents of state.json: keys sorted, 2-space indent, no final newline.
std::string StateText(const config::Config& cfg, const std::string& autoPasscode, std::time_t now);
// state.json of one data directory. It is rewritten from the start-up thread,
// from the close callbacks of sessions on any thread and after a re-enrollment,
// so writes take turns; each one takes the settings and the passcode current
// when its turn comes, and the file ends with the newest values.
class StateFile {
 public:
  explicit StateFile(std::string data_dir);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Rewrites state.json (0600), replacing it whole; a failure is ignored.
  void Write(const config::Shared& cfg, const Passcodes& pc);

 private:
  std::mutex mu_;  // held across the write: it exists to keep writes apart
  const std::string path_;
};

// Rewrites state.json through `file`; a failure is ignored.
void writeState(StateFile& file, const config::Shared& cfg, const Passcodes& pc);

std::string BannerText(const config::Config& cfg, const std::string& autoPasscode);
void printBanner(const config::Config& cfg, const Passcodes& pc);

}  // namespace orv::agent
