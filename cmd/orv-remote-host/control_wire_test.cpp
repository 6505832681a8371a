#include "cmd/orv-remote-host/control_wire.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fstream>

#include "internal/base/version.h"
#include "cmd/orv-remote-host/passcodes.h"
#include "cmd/orv-remote-host/state.h"
#include "internal/base/agent_state.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/notice/fake_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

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

// The registry feeds the notice: authenticated viewers only, with their
// route, and the rights as they change from either side; the notice's clicks
// act on the sessions.
TEST(RegistryNotice, ListsAuthenticatedViewersAndActsOnClicks) {
  testing::FakeClock clock;
  notice::testing::FakeDesktop desk;
  Registry reg(clock, std::make_unique<notice::Notice>(notice::testing::FakeFactory(desk)));
  auto a = std::make_shared<FakeSession>();
  auto b = std::make_shared<FakeSession>();
  reg.regAdd("s1", "v1", false, a);
  clock.Advance(1s);
  reg.regAdd("s2", "v2", true, b);
  EXPECT_TRUE(reg.Notice().Snapshot().empty()) << "not authenticated yet";
  reg.regAuthed("s2", "");
  reg.regAuthed("s1", "Alice");
  auto list = reg.Notice().Snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Route, "P2P");
  EXPECT_EQ(list[1].Route, "リレー");
  EXPECT_EQ(list[1].ID, "v2");
  EXPECT_EQ(desk.bar, "遠隔操作中: Alice, v2");

  // The control API withdraws input: the chip follows, and a click on the
  // clipboard chip afterwards leaves input withdrawn.
  ASSERT_TRUE(reg.setPerm("s1", false, true, true));
  EXPECT_FALSE(reg.Notice().ViewerFor("s1")->Perm.Input);
  const auto& clip = notice::layout()[notice::kClipChip].rc;
  reg.Notice().Click("s1", clip.Left + 1, clip.Top + 1);
  EXPECT_EQ(*a->perm, (session::Perm{false, false, true}));
  EXPECT_FALSE(reg.regSnapshot()[0].Clip);

  testing::LogCapture log;
  const auto& disc = notice::layout()[notice::kDisconnect].rc;
  reg.Notice().Click("s2", disc.Left + 1, disc.Top + 1);
  EXPECT_EQ(b->closes, 1);
  EXPECT_TRUE(log.Has("[s2] 操作される側から切断されました"));

  reg.regRemove("s2");
  reg.regRemove("s1");
  EXPECT_EQ(desk.bar, "");
  EXPECT_TRUE(desk.windows.wins.empty());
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

// The hooks over a configuration saved in a temporary data directory.
struct HooksTest : RegistryTest {
  testing::TempDir dir;
  std::shared_ptr<config::Shared> cfg;
  std::shared_ptr<Passcodes> passcodes;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>(clock);
  HookDeps deps;
  control::Hooks hooks;
  int quits = 0;

  void SetUp() override {
    auto loaded = config::Load(dir.path());
    ASSERT_TRUE(loaded);
    loaded->Server = "http://127.0.0.1:1";
    loaded->Name = "desk";
    ASSERT_TRUE(loaded->Save());
    cfg = std::make_shared<config::Shared>(*loaded);
    passcodes = std::make_shared<Passcodes>(cfg, dir.path());
    passcodes->rotate();
    deps.registry = registry;
    deps.cfg = cfg;
    deps.passcodes = passcodes;
    deps.state = std::make_shared<StateFile>(dir.path());
    deps.clock = &clock;
    deps.monitors = [] { return std::vector<control::Monitor>{{0, "Display 1", 1920, 1080, true}}; };
    deps.quit = [this] { ++quits; };
    hooks = MakeHooks(deps);
  }
  // The configuration as saved.
  config::Config Saved() {
    auto c = config::Load(dir.path());
    EXPECT_TRUE(c);
    return c ? *c : config::Config{};
  }
};

TEST_F(HooksTest, QualityOutsideItsRangeIsIgnoredWithoutAnError) {
  struct Case {
    int64_t fps;
    double scale;
    int64_t kbps;
    int want_fps;
    double want_scale;
    int want_kbps;
  };
  const config::Config before = cfg->Snapshot();
  for (Case c : {Case{0, 0.2, 100, before.FPS, before.Scale, before.Kbps},
                 Case{61, 1.01, 50001, before.FPS, before.Scale, before.Kbps},
                 Case{1, 0.25, 200, 1, 0.25, 200},
                 Case{60, 1, 50000, 60, 1, 50000},
                 Case{-5, 0.5, 0, 60, 0.5, 50000}}) {
    ASSERT_TRUE(hooks.SetQuality(c.fps, c.scale, c.kbps)) << c.fps;
    const config::Config saved = Saved();
    EXPECT_EQ(saved.FPS, c.want_fps) << c.fps;
    EXPECT_EQ(saved.Scale, c.want_scale) << c.scale;
    EXPECT_EQ(saved.Kbps, c.want_kbps) << c.kbps;
    EXPECT_EQ(cfg->Snapshot().FPS, c.want_fps);
  }
}

TEST_F(HooksTest, AudioSourceOnlySystemOrMic) {
  ASSERT_TRUE(hooks.SetAudio(false, "mic"));
  EXPECT_FALSE(Saved().Audio);
  EXPECT_EQ(Saved().AudioSource, "mic");
  ASSERT_TRUE(hooks.SetAudio(true, "speakers"));
  EXPECT_TRUE(Saved().Audio);
  EXPECT_EQ(Saved().AudioSource, "mic");
}

TEST_F(HooksTest, PasscodeModeNeedsAFixedPasscodeExceptAuto) {
  auto r = hooks.SetPasscodeMode("fixed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNoFixedPasscode);
  EXPECT_FALSE(hooks.SetPasscodeMode("both"));
  EXPECT_TRUE(hooks.SetPasscodeMode("auto"));

  ASSERT_TRUE(hooks.SetFixed("hunter22"));
  EXPECT_EQ(Saved().PasscodeMode, "both");
  EXPECT_TRUE(hooks.Status().HasFixed);
  ASSERT_TRUE(hooks.SetPasscodeMode("fixed"));
  EXPECT_EQ(Saved().PasscodeMode, "fixed");
  ASSERT_TRUE(hooks.SetFixed(""));
  EXPECT_EQ(Saved().PasscodeMode, "auto");
  EXPECT_FALSE(hooks.SetPasscodeMode("fixed"));
}

TEST_F(HooksTest, ControllerKeys) {
  const std::string key = Base64Encode(Bytes(32, 3));
  auto bad = hooks.AddController("x", Base64Encode(Bytes(31, 3)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kNotAControllerKey);
  EXPECT_FALSE(hooks.AddController("x", "not base64"));

  testing::LogCapture log;
  ASSERT_TRUE(hooks.AddController("", key));
  EXPECT_TRUE(log.Has("コントローラー鍵を登録: コントローラー"));
  auto again = hooks.AddController("other", key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kControllerKeyExists);
  ASSERT_EQ(Saved().ControllerKeys.size(), 1u);
  EXPECT_EQ(Saved().ControllerKeys[0], (config::ControllerKey{"コントローラー", key, Now()}));
  EXPECT_EQ(hooks.Status().Controllers, (std::vector<control::ControllerKey>{{"コントローラー", key, Now()}}));

  auto unknown = hooks.RemoveController(Base64Encode(Bytes(32, 4)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kControllerKeyUnknown);
  ASSERT_TRUE(hooks.RemoveController(key));
  EXPECT_TRUE(Saved().ControllerKeys.empty());
}

TEST_F(HooksTest, SwitchingSharingOffClosesEverySessionAndOnReopensNothing) {
  registry->regAdd("s1", "v1", false, a);
  registry->regAdd("s2", "v2", true, b);
  ASSERT_TRUE(hooks.SetSharing(false));
  EXPECT_FALSE(SharingEnabled());
  EXPECT_FALSE(hooks.Status().Sharing);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  ASSERT_TRUE(hooks.SetSharing(true));
  EXPECT_TRUE(SharingEnabled());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

TEST_F(HooksTest, SettingsAreSavedAndShownInStatus) {
  ASSERT_TRUE(hooks.SetNoticeBar(false));
  ASSERT_TRUE(hooks.SetAllowAsk(false));
  ASSERT_TRUE(hooks.SetName("kitchen"));  // not enrolled: nothing goes to the server
  const config::Config saved = Saved();
  EXPECT_FALSE(saved.ShowNoticeBar());
  EXPECT_FALSE(saved.AskAllowed());
  EXPECT_EQ(saved.Name, "kitchen");

  registry->regAdd("s1", "v1", false, a);
  registry->Asks()->BeginAsk(session::Ask{"s9", "Eve", "192.0.2.3", clock.Now()});
  const control::Status s = hooks.Status();
  EXPECT_EQ(s.Name, "kitchen");
  EXPECT_EQ(s.Server, "http://127.0.0.1:1");
  EXPECT_EQ(s.Version, kVersion);
  EXPECT_FALSE(s.NoticeBar);
  EXPECT_FALSE(s.AllowAsk);
  EXPECT_EQ(s.AutoPasscode, passcodes->current());
  EXPECT_FALSE(s.AutoPasscode.empty());
  EXPECT_EQ(s.Monitors.size(), 1u);
  ASSERT_EQ(s.Sessions.size(), 1u);
  EXPECT_EQ(s.Sessions[0].Sid, "s1");
  ASSERT_EQ(s.Asks.size(), 1u);
  EXPECT_EQ(s.Asks[0].Name, "Eve");

  EXPECT_TRUE(hooks.AnswerAsk("s9", true));
  EXPECT_FALSE(hooks.AnswerAsk("s9", true)) << "already answered";
  EXPECT_TRUE(hooks.PendingAsks().empty());
}

TEST_F(HooksTest, RenameFailureOnTheServerIsLoggedAndTheHookSucceeds) {
  cfg->Update([](config::Config& c) {
    c.ID = "dev1";
    c.Token = "tok";
  });
  testing::LogCapture log;
  ASSERT_TRUE(hooks.SetName("attic"));
  EXPECT_TRUE(log.Has("サーバーへの名前反映に失敗: "));
  EXPECT_EQ(Saved().Name, "attic");
}

TEST_F(HooksTest, RotateWritesTheNewPasscodeToState) {
  const std::string before = passcodes->current();
  const std::string now = hooks.RotatePasscode();
  EXPECT_EQ(now, passcodes->current());
  EXPECT_NE(now, before);
  std::ifstream in(dir.file(kStateFileName));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(now), std::string::npos);
}

TEST_F(HooksTest, DisconnectAndSetPermGoToTheRegistry) {
  registry->regAdd("s1", "v1", false, a);
  EXPECT_EQ(hooks.Disconnect("zz").error().text(), kNoSuchSession);
  EXPECT_EQ(hooks.SetPerm("zz", true, true, true).error().text(), kNoSuchSession);
  ASSERT_TRUE(hooks.SetPerm("s1", true, false, true));
  EXPECT_EQ(*a->perm, (session::Perm{true, false, true}));
  ASSERT_TRUE(hooks.Disconnect("s1"));
  EXPECT_EQ(a->closes, 1);
  hooks.Quit();
  EXPECT_EQ(quits, 1);
}

// A session whose viewer address can only be found once its WebRTC thread is
// free, as with the real stack.
class BusyThreadSession final : public signaling::SessionHandle, public ControlledSession {
 public:
  Status HandleOffer(const std::string&) override { return {}; }
  void AddICE(std::string_view) override {}
  void Close() override {}
  void SetPerm(const session::Perm&) override {}
  void SendPeers(const std::vector<session::Peer>&) override {}
  std::pair<session::ViewerInfo, std::string> ViewerDetail() override { return {}; }
  std::string ViewerAddr() override {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    // Bounded only so that a fault ends the test instead of hanging it.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return free; })) waited_out = true;
    return "192.0.2.1";
  }
  void Free() {
    std::lock_guard lock(mu);
    free = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, free = false, waited_out = false;
};

// A change reported from a session's WebRTC thread (its admission) must not
// build the status there: the status asks that thread for the viewer's address.
TEST_F(HooksTest, ChangeNotificationsNeverWaitForTheStatus) {
  auto busy = std::make_shared<BusyThreadSession>();
  registry->regAdd("s1", "v1", false, busy);
  ControlPart part(dir.path(), deps);
  part.Start();
  ASSERT_TRUE(part.Running());
  EXPECT_TRUE(registry->ControlRunning());

  registry->regAuthed("s1", "Ann");  // as the WebRTC thread does
  busy->Free();
  EXPECT_FALSE(busy->waited_out) << "the notification waited for the viewer's address";
  // The status is still pushed, from the part's own thread.
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(busy->mu);
    return busy->asked;
  }));
  part.Stop();
  EXPECT_FALSE(registry->ControlRunning());
}

}  // namespace
}  // namespace orv::agent
