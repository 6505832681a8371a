// What the agent shows about itself: the start-up banner on standard output
// and state.json in the data directory, read by other programs on the PC.
#pragma once

#include <ctime>
#include <string>

#include "cmd/orv-remote-host/passcodes.h"
#include "internal/config/config.h"

namespace orv::agent {

inline constexpr const char* kStateFileName = "state.json";

// RFC 3339 local time with whole seconds and the UTC offset ("Z" for UTC).
std::string rfc3339Local(std::time_t t);

// The contents of state.json: keys sorted, 2-space indent, no final newline.
std::string stateText(const config::Config& cfg, const std::string& autoPasscode, std::time_t now);
// Rewrites state.json (0600); a failure is ignored.
void writeState(const config::Config& cfg, const Passcodes& pc, const std::string& dataDir);
void writeState(const config::Shared& cfg, const Passcodes& pc, const std::string& dataDir);

std::string bannerText(const config::Config& cfg, const std::string& autoPasscode);
void printBanner(const config::Config& cfg, const Passcodes& pc);

}  // namespace orv::agent
