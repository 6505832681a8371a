#include "internal/server/eula.h"

#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions
#include <mutex>

#include "internal/base/agent_state.h"
#include "internal/server/server_api.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace orv::server {
namespace {

constexpr size_t kMaxEulaBody = 1 << 20;

std::mutex g_pending_mu;
std::optional<EulaInfo> g_pending;

std::string Stamp(const EulaInfo& e) { return e.Version + ":" + e.Hash; }

}  // namespace

Result<std::optional<EulaInfo>> fetchEula(const HttpClient& client, const std::string& server) {
  auto res = client.Do(HttpRequest{.method = "GET", .url = server + "/api/v1/eula", .max_body = kMaxEulaBody});
  if (!res) return Fail(res.error());
  if (res->status == 404) return std::optional<EulaInfo>();
  if (res->status != 200) return Failf("GET /api/v1/eula -> {}", res->status);
  auto body = ParseJson(res->body);
  if (!body) return Fail(body.error());
  if (!body->is_object()) return Fail("json: terms of use are not an object");
  EulaInfo e;
  auto version = ReadText(*body, "version");
  if (!version) return Fail(version.error());
  auto hash = ReadText(*body, "hash");
  if (!hash) return Fail(hash.error());
  auto text = ReadText(*body, "body");
  if (!text) return Fail(text.error());
  if (version->empty()) return std::optional<EulaInfo>();
  return std::optional<EulaInfo>(EulaInfo{*version, *hash, *text});
}

bool checkEula(const HttpClient& client, config::Shared& cfg) {
  const std::string server = cfg.Read([](const config::Config& c) { return c.Server; });
  auto terms = fetchEula(client, server);
  if (!terms) {
    log::Infof("eula: {} (続行)", terms.error());
    return false;
  }
  const std::string accepted = cfg.Read([](const config::Config& c) { return c.EulaAccepted; });
  if (*terms && Stamp(**terms) != accepted) {
    setEulaPending(**terms);
    return true;
  }
  setEulaPending(std::nullopt);
  return false;
}

Status acceptCurrentEula(const HttpClient& client, config::Shared& cfg) {
  const std::string server = cfg.Read([](const config::Config& c) { return c.Server; });
  auto terms = fetchEula(client, server);
  if (!terms) return Fail(terms.error());
  if (*terms) {
    const EulaInfo& e = **terms;
    if (auto st = cfg.UpdateAndSave([&](config::Config& c) { c.EulaAccepted = Stamp(e); }); !st) return st;
    auto [id, token] = cfg.Read([](const config::Config& c) { return std::pair(c.ID, c.Token); });
    if (!id.empty() && !token.empty()) {
      Json req = {{"version", e.Version}, {"hash", e.Hash}};
      if (auto st = postJSON(client, server + "/api/v1/eula/accept", token, req, nullptr); !st) {
        log::Infof("eula: サーバーへの記録に失敗(次回の起動で再送): {}", st.error());
      }
    }
    log::Infof("eula: 版 {} に同意", e.Version);
  }
  setEulaPending(std::nullopt);
  return {};
}

std::pair<std::string, std::string> eulaFields(const config::Config& cfg) {
  const std::string& stamp = cfg.EulaAccepted;
  auto colon = stamp.find(':');
  if (colon == std::string::npos) return {stamp, ""};
  return {stamp.substr(0, colon), stamp.substr(colon + 1)};
}

void waitEula(const HttpClient& client, config::Shared& cfg, const std::string& data_dir, Clock& clock,
              std::stop_token stop) {
  log::Infof("eula: 利用許諾への同意待ち(デスクトップアプリで「同意する」を押すか、orv-remote-host --accept-eula)");
  while (!stop.stop_requested()) {
    if (!clock.SleepFor(std::chrono::seconds(2), stop)) return;
    if (!eulaPending()) return;
    auto copy = config::Load(data_dir);
    if (!copy) continue;
    bool changed = cfg.Update([&](config::Config& c) {
      if (copy->EulaAccepted.empty() || copy->EulaAccepted == c.EulaAccepted) return false;
      c.EulaAccepted = copy->EulaAccepted;
      return true;
    });
    if (changed && !checkEula(client, cfg)) return;
  }
}

void eulaRecheckLoop(const HttpClient& client, config::Shared& cfg, Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!clock.SleepFor(std::chrono::hours(24), stop)) return;
    checkEula(client, cfg);
  }
}

std::optional<EulaInfo> eulaPending() {
  std::lock_guard lock(g_pending_mu);
  return g_pending;
}

void setEulaPending(std::optional<EulaInfo> terms) {
  {
    std::lock_guard lock(g_pending_mu);
    g_pending = std::move(terms);
  }
  NotifyControl();
}

}  // namespace orv::server
