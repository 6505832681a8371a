#include "cmd/orv-remote-host/control_wire.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/encoding.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

// A session as the registry sees it: records what it is told.
class FakeSession final : public signaling::SessionHandle, public ControlledSession {
 public:
  Status HandleOffer(const std::string&) override { return {}; }
  void AddICE(std::string_view) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    ++closes;
  }
  void SetPerm(const session::Perm& p) override {
    std::lock_guard lock(mu_);
    perm = p;
  }
  void SendPeers(const std::vector<session::Peer>& p) override {
    std::lock_guard lock(mu_);
    peers.push_back(p);
  }
  std::pair<session::ViewerInfo, std::string> ViewerDetail() override { return {info, "icon"}; }
  std::string ViewerAddr() override { return "192.0.2.7"; }

  std::vector<session::Peer> LastPeers() {
    std::lock_guard lock(mu_);
    return peers.empty() ? std::vector<session::Peer>{} : peers.back();
  }

  std::mutex mu_;
  int closes = 0;
  std::optional<session::Perm> perm;
  std::vector<std::vector<session::Peer>> peers;
  session::ViewerInfo info;
};

struct RegistryTest : ::testing::Test {
  testing::FakeClock clock;
  Registry reg{clock};
  std::shared_ptr<FakeSession> a = std::make_shared<FakeSession>();
  std::shared_ptr<FakeSession> b = std::make_shared<FakeSession>();

  int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(); }
};

TEST_F(RegistryTest, NewSessionIsListedButIsNobodysPeerUntilAuthenticated) {
  reg.regAdd("s1", "v1", false, a);
  auto snap = reg.regSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_FALSE(snap[0].Authed);
  EXPECT_TRUE(snap[0].Input && snap[0].Clip && snap[0].Files);
  EXPECT_EQ(snap[0].Viewer, "v1");
  EXPECT_EQ(snap[0].IP, "192.0.2.7");
  EXPECT_EQ(snap[0].Since, Now());
  EXPECT_TRUE(reg.peersFor("s1").empty());
  EXPECT_TRUE(a->peers.empty()) << "adding sends no peers";
}

TEST_F(RegistryTest, TwoViewersSeeBothOldestFirstWithOnlyTheirOwnSelf) {
  reg.regAdd("s-old", "v-old", true, a);
  clock.Advance(5s);
  reg.regAdd("s-new", "v-new", false, b);
  // Authenticated in the opposite order of their start.
  reg.regAuthed("s-new", "Bob");
  reg.regAuthed("s-old", "");  // no name: listed under its viewer id

  const std::vector<session::Peer> seen_by_old = a->LastPeers();
  const std::vector<session::Peer> seen_by_new = b->LastPeers();
  ASSERT_EQ(seen_by_old.size(), 2u);
  ASSERT_EQ(seen_by_new.size(), 2u);
  EXPECT_EQ(seen_by_old[0].ID, "v-old");
  EXPECT_EQ(seen_by_old[0].Name, "v-old");
  EXPECT_EQ(seen_by_old[1].Name, "Bob");
  EXPECT_LT(seen_by_old[0].Since, seen_by_old[1].Since);
  EXPECT_TRUE(seen_by_old[0].Self);
  EXPECT_FALSE(seen_by_old[1].Self);
  EXPECT_FALSE(seen_by_new[0].Self);
  EXPECT_TRUE(seen_by_new[1].Self);
  EXPECT_EQ(reg.peersFor("s-old"), seen_by_old);

  // Leaving: the other one's list shrinks to itself.
  reg.regRemove("s-new");
  ASSERT_EQ(a->LastPeers().size(), 1u);
  EXPECT_TRUE(a->LastPeers()[0].Self);
}

TEST_F(RegistryTest, SetPermReachesTheSessionAndEveryViewersPeers) {
  reg.regAdd("s1", "v1", false, a);
  reg.regAdd("s2", "v2", false, b);
  reg.regAuthed("s1", "A");
  reg.regAuthed("s2", "B");
  testing::LogCapture log;
  ASSERT_TRUE(reg.setPerm("s1", false, true, false));
  ASSERT_TRUE(a->perm);
  EXPECT_EQ(*a->perm, (session::Perm{false, true, false}));
  EXPECT_FALSE(b->perm);
  EXPECT_TRUE(log.Has("[s1] 権限を変更: 操作=false クリップボード=true ファイル=false"));
  for (auto* s : {a.get(), b.get()}) {
    auto peers = s->LastPeers();
    ASSERT_EQ(peers.size(), 2u);
    for (const auto& p : peers) EXPECT_EQ(p.Input, p.ID != "v1") << p.ID;
  }
  auto snap = reg.regSnapshot();
  auto it = std::find_if(snap.begin(), snap.end(), [](const auto& s) { return s.Sid == "s1"; });
  ASSERT_NE(it, snap.end());
  EXPECT_FALSE(it->Input);
  EXPECT_TRUE(it->Clip);
  EXPECT_FALSE(it->Files);
}

TEST_F(RegistryTest, UnknownSessionIdentifiers) {
  reg.regAdd("s1", "v1", false, a);
  auto st = reg.setPerm("nope", false, false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNoSuchSession);
  auto d = reg.Disconnect("nope");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), kNoSuchSession);
  reg.regAuthed("nope", "x");
  reg.regRemove("nope");
  reg.DisconnectFromBar("nope");
  EXPECT_EQ(reg.regSnapshot().size(), 1u);
  EXPECT_EQ(a->closes, 0);
}

TEST_F(RegistryTest, DisconnectAndCloseAllCloseSessions) {
  reg.regAdd("s1", "v1", false, a);
  reg.regAdd("s2", "v2", false, b);
  ASSERT_TRUE(reg.Disconnect("s1"));
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 0);
  testing::LogCapture log;
  reg.DisconnectFromBar("s2");
  EXPECT_EQ(b->closes, 1);
  EXPECT_TRUE(log.Has("[s2] 操作される側から切断されました"));
  reg.CloseAll();
  EXPECT_EQ(a->closes, 2);
  EXPECT_EQ(b->closes, 2);
}

TEST_F(RegistryTest, RemoveOnlyDropsTheEntryOfThatSession) {
  reg.Add("s1", "v1", false, a);
  reg.Add("s1", "v1", false, b);  // a second "connect" under the same id
  reg.Remove("s1", a.get());      // the first one's close runs late
  ASSERT_EQ(reg.regSnapshot().size(), 1u);
  reg.Remove("s1", b.get());
  EXPECT_TRUE(reg.regSnapshot().empty());
}

TEST_F(RegistryTest, SnapshotShowsViewerInfoOnlyWhenDescribed) {
  a->info.Browser = "Firefox";
  reg.regAdd("s1", "v1", true, a);
  reg.regAdd("s2", "v2", false, b);
  for (const auto& s : reg.regSnapshot()) {
    EXPECT_EQ(s.Info.Empty(), s.Sid == "s2") << s.Sid;
    EXPECT_EQ(s.Relay, s.Sid == "s1");
  }
}

TEST_F(RegistryTest, PendingAsksComeFromTheTable) {
  testing::LogCapture log;
  reg.Asks()->BeginAsk(session::Ask{"s1", "Alice", "192.0.2.9", clock.Now()});
  reg.notifyAsk("s1", "Alice", "192.0.2.9");
  EXPECT_TRUE(log.Has("[s1] 接続の求め: Alice (192.0.2.9)"));
  auto asks = reg.pendingAsks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0], (control::Ask{"s1", "Alice", "192.0.2.9", Now()}));
}

TEST(Controllers, OnlyKeysOfExactly32BytesCount) {
  config::Config c;
  const std::string good = Base64Encode(Bytes(32, 7));
  c.ControllerKeys = {{"short", Base64Encode(Bytes(31, 1))},
                      {"ok", good},
                      {"long", Base64Encode(Bytes(33, 1))},
                      {"garbage", "!!!"}};
  auto out = controllers(c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Label, "ok");
  EXPECT_EQ(out[0].Pub, Bytes(32, 7));
}

}  // namespace
}  // namespace orv::agent
