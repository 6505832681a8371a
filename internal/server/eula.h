// The terms-of-use flow: the server's current terms, the owner's acceptance
// stored locally ("version:hash" in the configuration) and on the server, the
// process-wide pending record the control API shows, the wait for acceptance
// before a first enrollment, and the daily re-check.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/server/http_client.h"
#include "internal/base/error.h"
#include "internal/config/config.h"

namespace orv::server {

// Enrollment's answer while the server wants the current terms accepted first.
inline const ErrorKind errEulaRequired{"eula acceptance required"};

struct EulaInfo {
  std::string Version;
  std::string Hash;
  std::string Body;
  bool operator==(const EulaInfo&) const = default;
};

// The server's current terms; nothing when it has none.
Result<std::optional<EulaInfo>> fetchEula(const HttpClient& client, const std::string& server);

// True when the current terms still await acceptance (and makes them the
// pending record). A failed fetch is logged and changes nothing.
bool checkEula(const HttpClient& client, config::Shared& cfg);

// Records acceptance of the current terms locally and, for an enrolled device,
// on the server.
Status acceptCurrentEula(const HttpClient& client, config::Shared& cfg);

// The accepted version and hash from the stored stamp.
std::pair<std::string, std::string> eulaFields(const config::Config& cfg);

// Returns once nothing is pending any more, picking up an acceptance that
// another process wrote into agent.json in `data_dir`.
void waitEula(const HttpClient& client, config::Shared& cfg, const std::string& data_dir,
              Clock& clock = SystemClock(), std::stop_token stop = {});

// Every 24 hours runs checkEula, until `stop` is requested (never, in the agent).
void eulaRecheckLoop(const HttpClient& client, config::Shared& cfg, Clock& clock = SystemClock(),
                     std::stop_token stop = {});

std::optional<EulaInfo> eulaPending();
void setEulaPending(std::optional<EulaInfo> terms);

}  // namespace orv::server
