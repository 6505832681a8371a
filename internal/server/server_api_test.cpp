#include "internal/server/server_api.h"

#include <utility>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/version.h"
#include "internal/server/eula.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "tests/support/fake_control_server.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeControlServer;
using testing::LogCapture;
using testing::TempDir;

class ServerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEulaPending(std::nullopt);
    cfg = testing::NewConfig(dir, server.base());
  }
  void TearDown() override { setEulaPending(std::nullopt); }

  std::string StoredFile() { return files::ReadFile(dir.file("agent.json")).value_or(""); }

  TempDir dir;
  FakeControlServer server;
  HttpClient client{15s};
  std::unique_ptr<config::Shared> cfg;
};

TEST_F(ServerApiTest, PinsTheKeyOnFirstUseAndSavesOnlyThen) {
  ASSERT_TRUE(pinServerKey(client, *cfg));
  EXPECT_EQ(cfg->Snapshot().ServerKey, server.pubkey_b64());
  EXPECT_NE(StoredFile().find(server.pubkey_b64()), std::string::npos);

  // The same key again succeeds without writing the file.
  std::filesystem::remove(dir.file("agent.json"));
  ASSERT_TRUE(pinServerKey(client, *cfg));
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent.json")));
}

TEST_F(ServerApiTest, RefusesBadSignaturesAndAChangedKey) {
  struct Case {
    FakeControlServer::InfoMode mode;
    const char* want;
  };
  for (auto [mode, want] : {Case{FakeControlServer::InfoMode::kShortKey, "invalid server signature"},
                            Case{FakeControlServer::InfoMode::kWrongNonce, "invalid server signature"}}) {
    server.info_mode = mode;
    auto st = pinServerKey(client, *cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(cfg->Snapshot().ServerKey, "");
  }

  server.info_mode = FakeControlServer::InfoMode::kGood;
  ASSERT_TRUE(pinServerKey(client, *cfg));
  const std::string pinned = cfg->Snapshot().ServerKey;
  server.info_mode = FakeControlServer::InfoMode::kOtherKey;
  auto st = pinServerKey(client, *cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("server key mismatch (pinned " + pinned.substr(0, 8) + ", got "))
      << st.error().text();
  EXPECT_EQ(st.error().text().size(), std::string("server key mismatch (pinned 12345678, got 12345678)").size());
  EXPECT_EQ(cfg->Snapshot().ServerKey, pinned);
}

TEST_F(ServerApiTest, UnreachableOrUndecodableServerInfoFails) {
  HttpClient dead(2s);
  cfg->Update([](config::Config& c) { c.Server = "http://127.0.0.1:1"; });
  EXPECT_FALSE(pinServerKey(dead, *cfg));
  orv::testing::WsTestServer html;
  html.SetHttpHandler([](const auto&) { return orv::testing::WsTestServer::HttpReply{502, "<html>", "text/html"}; });
  cfg->Update([&](config::Config& c) { c.Server = html.http_base(); });
  auto st = pinServerKey(client, *cfg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text(), "invalid server signature");
  EXPECT_EQ(cfg->Snapshot().ServerKey, "");
}

TEST_F(ServerApiTest, EnrollSendsASignedRequestAndStoresTheIdentity) {
  LogCapture logs;
  cfg->Update([](config::Config& c) { c.EulaAccepted = "3:abc"; });
  server.eula = {"3", "abc"};
  ASSERT_TRUE(enroll(client, *cfg));

  auto reqs = server.Requests("/api/v1/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  auto body = ParseJson(reqs[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"eula_hash", "eula_version", "hostname", "nonce", "platform", "pubkey",
                                            "sig", "version"}));
  // The raw body lists its keys in alphabetical order too.
  EXPECT_TRUE(reqs[0].body.starts_with("{\"eula_hash\":\"abc\",\"eula_version\":\"3\","));
  EXPECT_EQ((*body)["platform"], kPlatform);
  EXPECT_EQ((*body)["version"], kVersion);
  const std::string nonce = (*body)["nonce"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string pub = (*body)["pubkey"];
  EXPECT_EQ(pub, *cfg->Snapshot().PublicKeyB64());
  const std::string msg = pub + "|" + kPlatform + "|" + std::string((*body)["hostname"]) + "|" + nonce;
  EXPECT_TRUE(crypto::Ed25519Verify(*Base64Decode(pub), AsBytes(msg), *Base64Decode(std::string((*body)["sig"]))));

  auto c = cfg->Snapshot();
  EXPECT_EQ(c.ID, "123456789");
  EXPECT_EQ(c.Token, "tok+1&/=");
  EXPECT_TRUE(logs.Has("enrolled as 123456789"));
  auto saved = config::Load(dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ID, "123456789");
  EXPECT_EQ(saved->Token, "tok+1&/=");
}

TEST_F(ServerApiTest, EulaFieldsSplitTheStamp) {
  config::Config c;
  struct Case {
    const char* stamp;
    const char* version;
    const char* hash;
  };
  for (auto [stamp, version, hash] :
       {Case{"3:abc", "3", "abc"}, Case{"", "", ""}, Case{"7", "7", ""}, Case{"1:a:b", "1", "a:b"}}) {
    c.EulaAccepted = stamp;
    auto [v, h] = eulaFields(c);
    EXPECT_EQ(v, version) << stamp;
    EXPECT_EQ(h, hash) << stamp;
  }
}

TEST_F(ServerApiTest, EnrollWithoutStampSendsEmptyTermsFields) {
  ASSERT_TRUE(enroll(client, *cfg));
  auto body = ParseJson(server.Requests("/api/v1/enroll").at(0).body);
  EXPECT_EQ((*body)["eula_version"], "");
  EXPECT_EQ((*body)["eula_hash"], "");
}

TEST_F(ServerApiTest, EnrollRefusedForTermsYieldsEulaRequiredAndPending) {
  server.eula = {"4", "def"};
  ASSERT_TRUE(cfg->UpdateAndSave([](config::Config& c) { c.EulaAccepted = "3:abc"; }));
  auto st = enroll(client, *cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errEulaRequired));
  EXPECT_EQ(st.error().text(), "eula acceptance required");
  EXPECT_EQ(cfg->Snapshot().EulaAccepted, "");
  // Cleared in memory only.
  EXPECT_EQ(config::Load(dir.path())->EulaAccepted, "3:abc");
  auto pending = eulaPending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Version, "4");
  EXPECT_EQ(pending->Hash, "def");
  EXPECT_EQ(pending->Body, "本文");
  EXPECT_EQ(cfg->Snapshot().ID, "");

  // Other refusals come back as "address -> status: body".
  server.eula.reset();
  cfg->Update([](config::Config& c) { c.Server += "/x"; });
  st = enroll(client, *cfg);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), errEulaRequired));
  EXPECT_EQ(st.error().text(), server.base() + "/x/api/v1/enroll -> 404: {\"error\":\"not found\"}");
}

TEST_F(ServerApiTest, TurnCredentialsAndRename) {
  LogCapture logs;
  cfg->Update([](config::Config& c) {
    c.ID = "111222333";
    c.Token = "secret-token";
    c.Name = "居間の PC";
  });
  auto ice = iceServers(client, *cfg);
  ASSERT_EQ(ice.size(), 1u);
  EXPECT_EQ(ice[0].URLs, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(ice[0].Username, "u");
  EXPECT_EQ(ice[0].Credential, "c");
  auto turn = server.Requests("/api/v1/turn-credentials").at(0);
  EXPECT_EQ(turn.body, "{}");
  EXPECT_EQ(turn.headers["authorization"], "Bearer secret-token");

  server.turn_fails = true;
  EXPECT_TRUE(iceServers(client, *cfg).empty());
  EXPECT_TRUE(logs.Has("turn credentials: " + server.base() + "/api/v1/turn-credentials -> 500: boom"));

  ASSERT_TRUE(renameOnServer(client, *cfg));
  auto put = server.Requests("/api/v1/devices/").at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/api/v1/devices/111222333");
  EXPECT_EQ(ParseJson(put.body).value(), (Json{{"name", "居間の PC"}}));
  EXPECT_EQ(put.headers["authorization"], "Bearer secret-token");
  EXPECT_EQ(put.headers["content-type"], "application/json");

  // Only a transport failure counts for a rename.
  cfg->Update([](config::Config& c) { c.ID = "nobody/../x"; });
  EXPECT_TRUE(renameOnServer(client, *cfg));
  cfg->Update([](config::Config& c) { c.Server = "http://127.0.0.1:1"; });
  EXPECT_FALSE(renameOnServer(client, *cfg));
}

TEST_F(ServerApiTest, FetchEulaCases) {
  // 404: no terms.
  auto none = fetchEula(client, server.base());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A null version: no terms.
  server.eula_version_null = true;
  none = fetchEula(client, server.base());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  server.eula_version_null = false;
  // Another status fails.
  server.eula_status = 503;
  auto failed = fetchEula(client, server.base());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "GET /api/v1/eula -> 503");
  server.eula_status = 0;
  server.eula = {"2", "h2"};
  auto terms = fetchEula(client, server.base());
  ASSERT_TRUE(terms && *terms);
  EXPECT_EQ(**terms, (EulaInfo{"2", "h2", "本文"}));
}

TEST_F(ServerApiTest, FetchEulaReadsAtMostOneMebibyte) {
  orv::testing::WsTestServer big;
  std::string huge = R"({"version":"1","hash":"h","body":")" + std::string(2 << 20, 'a') + "\"}";
  big.SetHttpHandler([&](const auto&) { return orv::testing::WsTestServer::HttpReply{200, huge}; });
  auto r = fetchEula(client, big.http_base());
  EXPECT_FALSE(r);
  huge = R"({"version":"1","hash":"h","body":")" + std::string((1 << 20) - 40, 'a') + "\"}";
  r = fetchEula(client, big.http_base());
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().text());
}

TEST_F(ServerApiTest, CheckAndAcceptTerms) {
  LogCapture logs;
  // No terms: nothing pending, acceptance only clears the record.
  EXPECT_FALSE(checkEula(client, *cfg));
  EXPECT_FALSE(eulaPending());
  ASSERT_TRUE(acceptCurrentEula(client, *cfg));
  EXPECT_EQ(cfg->Snapshot().EulaAccepted, "");

  server.eula = {"5", "cafe"};
  EXPECT_TRUE(checkEula(client, *cfg));
  EXPECT_TRUE(eulaPending());

  // Not enrolled: stored locally, not reported.
  ASSERT_TRUE(acceptCurrentEula(client, *cfg));
  EXPECT_EQ(cfg->Snapshot().EulaAccepted, "5:cafe");
  EXPECT_EQ(config::Load(dir.path())->EulaAccepted, "5:cafe");
  EXPECT_FALSE(eulaPending());
  EXPECT_TRUE(server.Requests("/api/v1/eula/accept").empty());
  EXPECT_TRUE(logs.Has("eula: 版 5 に同意"));
  EXPECT_FALSE(checkEula(client, *cfg));

  // Enrolled: reported with the token.
  cfg->Update([](config::Config& c) {
    c.ID = "1";
    c.Token = "t";
  });
  server.eula = {"6", "beef"};
  ASSERT_TRUE(acceptCurrentEula(client, *cfg));
  auto acc = server.Requests("/api/v1/eula/accept");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0].body, R"({"hash":"beef","version":"6"})");
  EXPECT_EQ(acc[0].headers["authorization"], "Bearer t");

  // A failed check leaves the pending record alone and goes on.
  server.eula = {"7", "x"};
  EXPECT_TRUE(checkEula(client, *cfg));
  server.eula_status = 500;
  EXPECT_FALSE(checkEula(client, *cfg));
  EXPECT_TRUE(eulaPending());
  EXPECT_TRUE(logs.Has("eula: GET /api/v1/eula -> 500 (続行)"));
}

TEST_F(ServerApiTest, WaitEulaPicksUpAnAcceptanceFromAnotherProcess) {
  LogCapture logs;
  server.eula = {"9", "nine"};
  ASSERT_TRUE(checkEula(client, *cfg));
  FakeClock clock;
  int sleeps = 0;
  std::stop_source guard;
  clock.OnSleep([&](auto) {
    // On the third round another process (an installer) records acceptance.
    if (++sleeps == 3) {
      auto other = config::Load(dir.path());
      other->EulaAccepted = "9:nine";
      ASSERT_TRUE(other->Save());
    }
    if (sleeps > 50) guard.request_stop();
  });
  waitEula(client, *cfg, dir.path(), clock, guard.get_token());
  EXPECT_EQ(sleeps, 3);
  for (auto d : clock.sleeps()) EXPECT_EQ(d, 2s);
  EXPECT_EQ(cfg->Snapshot().EulaAccepted, "9:nine");
  EXPECT_FALSE(eulaPending());
  EXPECT_TRUE(logs.Has("eula: 利用許諾への同意待ち(デスクトップアプリで「同意する」を押すか、orv-remote-host --accept-eula)"));
}

TEST_F(ServerApiTest, WaitEulaEndsWhenThePendingRecordIsCleared) {
  server.eula = {"9", "nine"};
  ASSERT_TRUE(checkEula(client, *cfg));
  FakeClock clock;
  clock.OnSleep([&](auto) { setEulaPending(std::nullopt); });
  waitEula(client, *cfg, dir.path(), clock);
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(ServerApiTest, DailyRecheckMarksNewTermsPending) {
  FakeClock clock;
  std::stop_source stop;
  int rounds = 0;
  clock.OnSleep([&](auto) {
    if (++rounds == 2) server.eula = {"10", "ten"};
    if (rounds == 3) stop.request_stop();
  });
  std::thread t([&] { eulaRecheckLoop(client, *cfg, clock, stop.get_token()); });
  t.join();
  for (auto d : clock.sleeps()) EXPECT_EQ(d, 24h);
  EXPECT_EQ(clock.sleeps().size(), 3u);
  EXPECT_TRUE(eulaPending());
  EXPECT_EQ(server.Requests("/api/v1/eula").size(), 2u);
}

}  // namespace
}  // namespace orv::server
