#include "internal/server/server_api.h"

#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions

#include "internal/base/agent_state.h"
#include "internal/base/version.h"
#include "internal/server/eula.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/host.h"
#include "internal/base/log.h"

namespace orv::server {
namespace {

std::string First8(const std::string& s) { return s.substr(0, 8); }

}  // namespace

std::string NewNonce() { return HexEncode(crypto::RandomBytes(16)); }

Status postJSON(const HttpClient& client, const std::string& address, const std::string& token,
                const Json& request, Json* reply, std::stop_token stop) {
  HttpRequest req;
  req.method = "POST";
  req.url = address;
  req.body = DumpCompact(request);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.stop = std::move(stop);
  auto res = client.Do(req);
  if (!res) return Fail(res.error());
  if (res->status != 200) return Failf("{} -> {}: {}", address, res->status, res->body);
  if (reply) {
    auto parsed = ParseJson(res->body);
    if (!parsed) return Fail(parsed.error());
    *reply = std::move(*parsed);
  }
  return {};
}

Status pinServerKey(const HttpClient& client, config::Shared& cfg) {
  const std::string server = cfg.Read([](const config::Config& c) { return c.Server; });
  const std::string nonce = NewNonce();
  auto res = client.Do(HttpRequest{.method = "GET", .url = server + "/api/v1/server-info?nonce=" + nonce});
  if (!res) return Fail(res.error());
  // The body is decoded whatever the status.
  auto body = ParseJson(res->body);
  if (!body) return Fail(body.error());
  if (!body->is_object()) return Fail("json: server information is not an object");
  auto pub_text = ReadText(*body, "pubkey");
  if (!pub_text) return Fail(pub_text.error());
  auto sig_text = ReadText(*body, "sig");
  if (!sig_text) return Fail(sig_text.error());

  auto pub = Base64Decode(*pub_text);
  auto sig = Base64Decode(*sig_text);
  if (!pub || !sig || pub->size() != crypto::kEd25519PublicKeySize ||
      !crypto::Ed25519Verify(*pub, AsBytes(nonce), *sig)) {
    return Fail("invalid server signature");
  }

  const std::string pinned = cfg.Read([](const config::Config& c) { return c.ServerKey; });
  if (!pinned.empty()) {
    if (pinned == *pub_text) return {};
    return Failf("server key mismatch (pinned {}, got {})", First8(pinned), First8(*pub_text));
  }
  return cfg.UpdateAndSave([&](config::Config& c) { c.ServerKey = *pub_text; });
}

Status enroll(const HttpClient& client, config::Shared& cfg) {
  const config::Config snap = cfg.Snapshot();
  const std::string host = HostName();
  const std::string nonce = NewNonce();
  auto pub = snap.PublicKeyB64();
  if (!pub) return Fail(pub.error());
  auto priv = snap.PrivateKey();
  if (!priv) return Fail(priv.error());
  const std::string message = *pub + "|" + kPlatform + "|" + host + "|" + nonce;
  auto sig = crypto::Ed25519Sign(*priv, AsBytes(message));
  if (!sig) return Fail(sig.error());
  auto [eula_version, eula_hash] = eulaFields(snap);

  Json request = {
      {"platform", std::string(kPlatform)}, {"version", std::string(kVersion)}, {"pubkey", *pub},
      {"hostname", host},           {"nonce", nonce},           {"sig", Base64Encode(*sig)},
      {"eula_version", eula_version}, {"eula_hash", eula_hash},
  };
  Json reply;
  if (auto st = postJSON(client, snap.Server + "/api/v1/enroll", "", request, &reply); !st) {
    if (st.error().text().find("eula-not-accepted") != std::string::npos) {
      cfg.Update([](config::Config& c) { c.EulaAccepted.clear(); });
      checkEula(client, cfg);
      return Fail(errEulaRequired);
    }
    return st;
  }
  if (!reply.is_object()) return Fail("json: enrollment reply is not an object");
  auto id = ReadText(reply, "id");
  if (!id) return Fail(id.error());
  auto token = ReadText(reply, "token");
  if (!token) return Fail(token.error());
  cfg.Update([&](config::Config& c) {
    c.ID = *id;
    c.Token = *token;
  });
  log::Infof("enrolled as {}", *id);
  return cfg.Save();
}

Status renameOnServer(const HttpClient& client, config::Shared& cfg) {
  const config::Config snap = cfg.Snapshot();
  HttpRequest req;
  req.method = "PUT";
  req.url = snap.Server + "/api/v1/devices/" + snap.ID;
  req.body = DumpCompact(Json{{"name", snap.Name}});
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + snap.Token);
  req.max_body = 0;  // the reply is not read
  auto res = client.Do(req);
  if (!res) return Fail(res.error());
  return {};
}

std::vector<webrtc::ICEServer> iceServers(const HttpClient& client, config::Shared& cfg, std::stop_token stop) {
  auto [server, token] = cfg.Read([](const config::Config& c) { return std::pair(c.Server, c.Token); });
  Json reply;
  auto st = postJSON(client, server + "/api/v1/turn-credentials", token, Json::object(), &reply, std::move(stop));
  if (st && !reply.is_object()) st = Fail("json: TURN credentials are not an object");
  webrtc::ICEServer ice;
  if (st) {
    if (const Json* urls = FindKeyFold(reply, "urls"); urls && !urls->is_null()) {
      if (!urls->is_array()) {
        st = Fail("json: cannot decode urls into a list of texts");
      } else {
        for (const auto& u : *urls) {
          if (!u.is_string()) {
            st = Fail("json: cannot decode urls into a list of texts");
            break;
          }
          ice.URLs.push_back(u.get<std::string>());
        }
      }
    }
  }
  if (st) {
    auto user = ReadText(reply, "username");
    auto cred = ReadText(reply, "credential");
    if (!user) st = Fail(user.error());
    else if (!cred) st = Fail(cred.error());
    else {
      ice.Username = *user;
      ice.Credential = *cred;
    }
  }
  if (!st) {
    log::Infof("turn credentials: {}", st.error());
    return {};
  }
  return {std::move(ice)};
}

}  // namespace orv::server
