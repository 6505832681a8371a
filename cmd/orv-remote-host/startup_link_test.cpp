// Start-up steps 13-27 that talk to the control server, against a fake one.
#include <utility>

#include <gtest/gtest.h>

#include "internal/base/agent_state.h"
#include "internal/server/eula.h"
#include "cmd/orv-remote-host/startup.h"
#include "internal/base/files.h"
#include "tests/support/fake_control_server.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeControlServer;
using testing::LogCapture;
using testing::TempDir;

class StartupLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { server::setEulaPending(std::nullopt); }
  void TearDown() override { server::setEulaPending(std::nullopt); }

  // Steps 1-11 and 13 with the given extra options.
  void Configure(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--data", dir.path(), "--server", server.base() + "//"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(configure(a, args), std::nullopt);
    a.clock = &clock;
    ASSERT_EQ(CreateClient(a), std::nullopt);
  }

  TempDir dir;
  FakeControlServer server;
  FakeClock clock;
  Agent a;
};

TEST_F(StartupLinkTest, ClientTimesOutAfterFifteenSeconds) {
  Configure();
  EXPECT_EQ(a.client->timeout(), 15s);
}

TEST_F(StartupLinkTest, PinningFailureIsFatal) {
  LogCapture logs;
  Configure();
  server.info_mode = FakeControlServer::InfoMode::kWrongNonce;
  EXPECT_EQ(PinKey(a), 1);
  EXPECT_TRUE(logs.Has("server key check failed: invalid server signature"));
  server.info_mode = FakeControlServer::InfoMode::kGood;
  EXPECT_EQ(PinKey(a), std::nullopt);
  EXPECT_EQ(config::Load(dir.path())->ServerKey, server.pubkey_b64());
}

TEST_F(StartupLinkTest, AcceptEulaRecordsAcceptanceAndEnds) {
  Configure({"--accept-eula"});
  server.eula = {"3", "abc"};
  EXPECT_EQ(AcceptEulaCommand(a), 0);
  EXPECT_EQ(config::Load(dir.path())->EulaAccepted, "3:abc");

  Agent plain;
  ASSERT_EQ(configure(plain, {"--data", dir.path()}), std::nullopt);
  EXPECT_EQ(AcceptEulaCommand(plain), std::nullopt);
}

TEST_F(StartupLinkTest, AcceptEulaFailureIsFatal) {
  LogCapture logs;
  Configure({"--accept-eula"});
  server.eula_status = 500;
  EXPECT_EQ(AcceptEulaCommand(a), 1);
  EXPECT_TRUE(logs.Has("eula: GET /api/v1/eula -> 500"));
}

TEST_F(StartupLinkTest, UnenrolledDeviceWaitsForTermsThenEnrolls) {
  LogCapture logs;
  Configure({"--name", "office"});
  server.eula = {"2", "two"};
  ASSERT_EQ(CreatePasscodes(a), std::nullopt);
  ASSERT_EQ(StartControlStep(a), std::nullopt);
  EXPECT_TRUE(SharingEnabled());
  // The installer records acceptance while the agent waits.
  clock.OnSleep([&](auto) {
    if (clock.sleeps().size() == 2) {
      auto other = config::Load(dir.path());
      other->EulaAccepted = "2:two";
      ASSERT_TRUE(other->Save());
    }
  });
  ASSERT_EQ(CheckTerms(a), std::nullopt);
  EXPECT_EQ(clock.sleeps().size(), 2u);
  EXPECT_FALSE(server::eulaPending());
  ASSERT_EQ(EnrollDevice(a), std::nullopt);
  EXPECT_EQ(a.cfg->Snapshot().ID, "123456789");
  ASSERT_EQ(RenameDevice(a), std::nullopt);
  auto put = server.Requests("/api/v1/devices/");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(ParseJson(put[0].body).value(), (Json{{"name", "office"}}));
  SetSharingEnabled(false);
}

TEST_F(StartupLinkTest, EnrolledDeviceRunsOnWithTermsPending) {
  Configure();
  a.cfg->Update([](config::Config& c) {
    c.ID = "1";
    c.Token = "t";
  });
  server.eula = {"2", "two"};
  ASSERT_EQ(CheckTerms(a), std::nullopt);
  EXPECT_TRUE(server::eulaPending());
  EXPECT_TRUE(clock.sleeps().empty());
  ASSERT_EQ(EnrollDevice(a), std::nullopt);
  EXPECT_EQ(server.enroll_count, 0);
  // No name on this command line: nothing is sent.
  ASSERT_EQ(RenameDevice(a), std::nullopt);
  EXPECT_TRUE(server.Requests("/api/v1/devices/").empty());
}

TEST_F(StartupLinkTest, EnrollmentRefusedForTermsWaitsAndRetries) {
  Configure();
  // The terms appear only after the start-up check, as on a busy server.
  server.eula = {"4", "four"};
  a.cfg->Update([](config::Config& c) { c.EulaAccepted = "3:old"; });
  clock.OnSleep([&](auto) {
    auto other = config::Load(dir.path());
    other->EulaAccepted = "4:four";
    ASSERT_TRUE(other->Save());
  });
  ASSERT_EQ(EnrollDevice(a), std::nullopt);
  EXPECT_EQ(a.cfg->Snapshot().EulaAccepted, "4:four");
  EXPECT_EQ(a.cfg->Snapshot().ID, "123456789");
  EXPECT_EQ(server.enroll_count, 1);
}

TEST_F(StartupLinkTest, OtherEnrollmentErrorsAreFatal) {
  LogCapture logs;
  Configure();
  a.cfg->Update([&](config::Config& c) { c.Server = server.base() + "/gone"; });
  EXPECT_EQ(EnrollDevice(a), 1);
  EXPECT_TRUE(logs.Has("enroll: " + server.base() + "/gone/api/v1/enroll -> 404"));
}

TEST_F(StartupLinkTest, UpdateNowIsRefusedWithoutSelfUpdate) {
  LogCapture logs;
  Configure({"--update-now"});
  EXPECT_EQ(UpdateNowCommand(a), 1);
  EXPECT_TRUE(logs.Has("update: "));
  Agent plain;
  ASSERT_EQ(configure(plain, {"--data", dir.path()}), std::nullopt);
  EXPECT_EQ(UpdateNowCommand(plain), std::nullopt);
}

TEST_F(StartupLinkTest, SignalingRotatesThroughTheStoreAndRewritesState) {
  Configure();
  ASSERT_EQ(CreatePasscodes(a), std::nullopt);
  ASSERT_EQ(announce(a), std::nullopt);
  const std::string before = a.passcodes->current();
  signaling::SignalingDeps d = MakeSignalingDeps(a);
  EXPECT_EQ(d.client, a.client.get());
  EXPECT_EQ(d.keys().AutoKey, a.passcodes->keys().AutoKey);
  // One bound on viewers not yet admitted, shared by every connection.
  ASSERT_EQ(SharedObjects(a), std::nullopt);
  ASSERT_TRUE(MakeSignalingDeps(a).pending);
  EXPECT_EQ(MakeSignalingDeps(a).pending, a.pending);
  EXPECT_EQ(a.pending->Max(), 16);
  // Rotate until the six digits differ (they may repeat by chance).
  for (int i = 0; i < 5 && a.passcodes->current() == before; ++i) d.rotate_passcode();
  d.write_state();
  auto state = ParseJson(*files::ReadFile(dir.file("state.json")));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["auto_passcode"], a.passcodes->current());
}

}  // namespace
}  // namespace orv::agent
