// Windows-service commands and service detection.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::agent {

inline constexpr const char* kServiceName = "orv-remote-agent";

// Handles --install-service, --uninstall-service and a start by the service
// manager. Returns the exit status when the process has done its whole work
// as a service command (0) or the command failed (1, after the fatal log
// line); nothing when start-up goes on.
std::optional<int> handleService(bool install, bool uninstall, const std::vector<std::string>& args);

}  // namespace orv::agent
