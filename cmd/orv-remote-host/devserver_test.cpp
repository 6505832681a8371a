// The server link against the development control server (tools/devserver),
// started on a free port of 127.0.0.1 for each test.
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/agent_state.h"
#include "internal/server/eula.h"
#include "internal/server/server_api.h"
#include "internal/signaling/signaling.h"
#include "internal/base/ws_client.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/require.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;
using testing::LogCapture;
using testing::TempDir;

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE(!testing::DevServerScript().empty(), "tools/devserver (node and its npm packages) is not available");
    server::setEulaPending(std::nullopt);
  }
  void StartServer(int port = 0) {
    ASSERT_TRUE(server.Start(testing::DevServerScript(), {}, port));
    if (!cfg) cfg = testing::NewConfig(agent_data, server.base());
  }
  signaling::SignalingDeps Deps() {
    signaling::SignalingDeps d;
    d.client = &client;
    d.cfg = cfg.get();
    d.keys = [] { return config::Keys{}; };
    return d;
  }

  TempDir agent_data;
  testing::DevServerProcess server;
  server::HttpClient client{15s};
  std::unique_ptr<config::Shared> cfg;
};

TEST_F(DevServerTest, PinsEnrollsConnectsAndRefusesAViewerForNow) {
  LogCapture logs;
  StartServer();
  ASSERT_TRUE(server::pinServerKey(client, *cfg));
  ASSERT_FALSE(cfg->Snapshot().ServerKey.empty());
  ASSERT_TRUE(server::pinServerKey(client, *cfg));
  ASSERT_TRUE(server::enroll(client, *cfg));
  const std::string id = cfg->Snapshot().ID;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{9}"))) << id;
  EXPECT_FALSE(cfg->Snapshot().Token.empty());
  cfg->Update([](config::Config& c) { c.Name = "test-pc"; });
  EXPECT_TRUE(server::renameOnServer(client, *cfg));
  EXPECT_FALSE(server::checkEula(client, *cfg));
  EXPECT_EQ(server::iceServers(client, *cfg).size(), 1u);

  SetSharingEnabled(true);
  Error reason;
  std::thread sig([&] { reason = signaling::runSignaling(Deps()); });
  ASSERT_TRUE(logs.WaitFor("signaling ready (id=" + id + ")"));
  EXPECT_TRUE(Connected());

  // A viewer asks for a session: this build answers with an error.
  auto viewer = ws::Conn::Dial("ws" + server.base().substr(4) + "/ws/viewer");
  ASSERT_TRUE(viewer) << viewer.error().text();
  ASSERT_TRUE((*viewer)->WriteText(DumpCompact(Json{{"type", "connect"}, {"to", id}, {"payload", {{"sdp", "v=0"}}}})));
  bool refused = false;
  for (int i = 0; i < 10 && !refused; ++i) {
    auto m = (*viewer)->Read(10s);
    ASSERT_TRUE(m) << m.error().text();
    auto j = ParseJson(m->data).value_or(Json());
    if (j.value("type", "") == "error" && j.contains("payload")) {
      EXPECT_EQ(j["payload"]["error"], signaling::kSessionsUnavailable);
      EXPECT_EQ(j["from"], id);
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  (*viewer)->Close();

  server.Stop();
  sig.join();
  EXPECT_FALSE(reason.text().empty());
  EXPECT_FALSE(Connected());
  SetSharingEnabled(false);
}

TEST_F(DevServerTest, TermsMustBeAcceptedBeforeEnrolling) {
  {
    std::ofstream(server.data() + "/config.json") << R"({"eula": {"version": "3", "body": "利用規約"}})";
  }
  StartServer();
  auto st = server::enroll(client, *cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), server::errEulaRequired)) << st.error().text();
  auto pending = server::eulaPending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Version, "3");
  EXPECT_EQ(pending->Body, "利用規約");

  ASSERT_TRUE(server::acceptCurrentEula(client, *cfg));
  EXPECT_EQ(cfg->Snapshot().EulaAccepted, "3:" + pending->Hash);
  EXPECT_FALSE(server::eulaPending());
  ASSERT_TRUE(server::enroll(client, *cfg)) << "enrollment with the accepted terms";
  // Enrolled now: a renewed acceptance is reported to the server as well.
  ASSERT_TRUE(server::acceptCurrentEula(client, *cfg));
}

TEST_F(DevServerTest, ReEnrollsWhenTheServerForgotTheDevice) {
  LogCapture logs;
  StartServer();
  ASSERT_TRUE(server::enroll(client, *cfg));
  const std::string old_token = cfg->Snapshot().Token;

  // A clock whose pauses are short real ones.
  class QuickClock final : public Clock {
   public:
    std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point Monotonic() const override { return std::chrono::steady_clock::now(); }
    bool SleepFor(std::chrono::milliseconds, std::stop_token stop) override {
      std::this_thread::sleep_for(50ms);
      return !stop.stop_requested();
    }
  } clock;
  std::stop_source stop;
  std::thread loop([&] { signaling::SignalingLoop(Deps(), clock, stop.get_token()); });
  ASSERT_TRUE(logs.WaitFor("signaling ready"));

  const int port = server.port();
  server.Stop();
  std::filesystem::remove(server.data() + "/devserver.json");
  ASSERT_TRUE(logs.WaitFor("signaling: "));
  StartServer(port);
  EXPECT_TRUE(logs.WaitFor("token rejected; re-enrolling", 30s));
  EXPECT_TRUE(logs.WaitFor("enrolled as", 30s));
  EXPECT_TRUE(WaitUntil([&] { return Connected(); }, 30s));
  EXPECT_NE(cfg->Snapshot().Token, old_token);

  stop.request_stop();
  server.Stop();
  loop.join();
}

}  // namespace
}  // namespace orv::agent
