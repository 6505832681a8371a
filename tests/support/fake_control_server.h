// Tests only: a fake control server speaking the agent's API and signaling
// socket, beside the shared test support.
#pragma once

#include <utility>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/base/ws_test_server.h"
#include "internal/config/config.h"

namespace orv::testing {


// A control server on 127.0.0.1: signs server-info nonces, enrolls devices,
// issues TURN credentials, publishes terms, and accepts the device socket for
// valid tokens (401 otherwise).
class FakeControlServer {
 public:
  using HttpRequest = orv::testing::WsTestServer::HttpRequest;
  using HttpReply = orv::testing::WsTestServer::HttpReply;

  FakeControlServer() : key_(crypto::Ed25519Generate()) {
    server_.SetHttpHandler([this](const HttpRequest& r) { return Handle(r); });
    server_.SetUpgradeDecider([this](const HttpRequest& r) {
      std::lock_guard lock(mu_);
      for (auto& t : valid_tokens_) {
        if (r.target.find("token=" + t + "&") != std::string::npos) return 101;
      }
      return 401;
    });
  }

  std::string base() const { return server_.http_base(); }
  orv::testing::WsTestServer& ws() { return server_; }
  std::string pubkey_b64() const { return Base64Encode(key_.public_key); }

  // Behaviour switches.
  std::mutex mu_;
  enum class InfoMode { kGood, kShortKey, kWrongNonce, kOtherKey } info_mode = InfoMode::kGood;
  std::optional<std::pair<std::string, std::string>> eula;  // version, hash
  int eula_status = 0;                                        // 0: 200/404 by `eula`
  bool eula_version_null = false;
  bool turn_fails = false;
  std::string next_id = "123456789";
  int enroll_count = 0;
  std::vector<std::string> valid_tokens_;

  void AddToken(const std::string& t) {
    std::lock_guard lock(mu_);
    valid_tokens_.push_back(url::QueryEscape(t));
  }
  void ClearTokens() {
    std::lock_guard lock(mu_);
    valid_tokens_.clear();
  }
  std::vector<HttpRequest> Requests(const std::string& target_prefix) {
    std::vector<HttpRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.target.starts_with(target_prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  HttpReply Handle(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "GET" && r.target.starts_with("/api/v1/server-info?nonce=")) {
      std::string nonce = r.target.substr(std::string("/api/v1/server-info?nonce=").size());
      Bytes pub = key_.public_key;
      Bytes sig = *crypto::Ed25519Sign(key_.private_key, AsBytes(nonce));
      if (info_mode == InfoMode::kShortKey) pub.pop_back();
      if (info_mode == InfoMode::kWrongNonce) sig = *crypto::Ed25519Sign(key_.private_key, AsBytes("other"));
      if (info_mode == InfoMode::kOtherKey) {
        auto other = crypto::Ed25519Generate();
        pub = other.public_key;
        sig = *crypto::Ed25519Sign(other.private_key, AsBytes(nonce));
      }
      return {200, DumpCompact(Json{{"pubkey", Base64Encode(pub)}, {"sig", Base64Encode(sig)}})};
    }
    if (r.method == "POST" && r.target == "/api/v1/enroll") {
      auto body = ParseJson(r.body);
      if (!body) return {400, R"({"error":"bad json"})"};
      if (eula) {
        if (GetString(*body, "eula_version").value_or("") != eula->first ||
            GetString(*body, "eula_hash").value_or("") != eula->second) {
          return {403, R"({"error":"eula-not-accepted"})"};
        }
      }
      ++enroll_count;
      std::string token = "tok+" + std::to_string(enroll_count) + "&/=";
      valid_tokens_.push_back(url::QueryEscape(token));
      return {200, DumpCompact(Json{{"id", next_id}, {"token", token}, {"name", "n"}})};
    }
    if (r.method == "POST" && r.target == "/api/v1/turn-credentials") {
      if (turn_fails) return {500, "boom"};
      return {200, R"({"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c","ttl":60})"};
    }
    if (r.method == "GET" && r.target == "/api/v1/eula") {
      if (eula_status) return {eula_status, "x"};
      if (eula_version_null) return {200, R"({"version":null,"hash":"","body":""})"};
      if (!eula) return {404, R"({"error":"no terms"})"};
      return {200, DumpCompact(Json{{"version", eula->first}, {"hash", eula->second}, {"body", "本文"}})};
    }
    if (r.method == "POST" && r.target == "/api/v1/eula/accept") return {200, "{}"};
    if (r.method == "PUT" && r.target.starts_with("/api/v1/devices/")) return {200, "{}"};
    return {404, R"({"error":"not found"})"};
  }

  crypto::Ed25519KeyPair key_;
  orv::testing::WsTestServer server_;
};

// A fresh configuration in `dir` pointing at `server`, shared as the agent holds it.
inline std::unique_ptr<config::Shared> NewConfig(const TempDir& dir, const std::string& server) {
  auto cfg = config::Load(dir.path());
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().text());
  cfg->Server = server;
  EXPECT_TRUE(cfg->Save());
  return std::make_unique<config::Shared>(std::move(*cfg));
}

}  // namespace orv::testing
