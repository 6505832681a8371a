// The notice's portable rules: bar text, meta line, layout, placement, the
// synchronisation of windows, and clicks reaching the hooks, with a fake
// backend in place of the desktop.
#include "internal/notice/notice.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "internal/notice/fake_backend.h"
#include "tests/support/fake_clock.h"

namespace orv::notice {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::FakeFactory;

const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

Viewer V(std::string sid, std::string name, std::string id, std::chrono::seconds at = 0s, std::string route = "P2P") {
  return Viewer{std::move(sid), std::move(name), std::move(id), std::move(route), kT0 + at, {}};
}

// The local time zone of the meta line, fixed for a test.
class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(BarText, OrderNamesAndSwitch) {
  struct Case {
    const char* what;
    std::vector<Viewer> viewers;
    bool on;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nobody", {}, true, ""},
      {"named first, unnamed second by its id",
       {V("s2", "", "id-b", 5s), V("s1", "Alice", "id-a", 0s)},
       true,
       "遠隔操作中: Alice, id-b"},
      {"equal times in session-id order", {V("b", "B", "x"), V("a", "A", "y"), V("c", "C", "z")}, true,
       "遠隔操作中: A, B, C"},
      {"switched off", {V("s1", "Alice", "id-a")}, false, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, Viewer> m;
    for (const auto& v : c.viewers) m[v.SID] = v;
    EXPECT_EQ(barText(ordered(m), c.on), c.want) << c.what;
  }
}

TEST(Meta, ElapsedTimeRouteAndLocalStart) {
  LocalTimeZone tz("JST-9");  // 1700000000 is 22:13:20 UTC, 07:13 in Tokyo
  struct Case {
    std::chrono::seconds elapsed;
    std::string route;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0s, "P2P", "ID v1 ・ P2P ・ 07:13 から(たった今)"},
      {59s, "P2P", "ID v1 ・ P2P ・ 07:13 から(たった今)"},
      {60s, "リレー", "ID v1 ・ リレー ・ 07:13 から(1 分)"},
      {3599s, "", "ID v1 ・ - ・ 07:13 から(59 分)"},
      {3600s, "P2P", "ID v1 ・ P2P ・ 07:13 から(1 時間 0 分)"},
      {26h + 5min + 59s, "P2P", "ID v1 ・ P2P ・ 07:13 から(26 時間 5 分)"},
  };
  for (const auto& c : cases) {
    Viewer v = V("s", "n", "v1", 0s, c.route);
    EXPECT_EQ(meta(v, kT0 + c.elapsed), c.want) << c.elapsed.count();
  }
}

TEST(Layout, HitTestEdges) {
  struct Case {
    int x, y;
    std::optional<int> want;
  };
  const std::vector<Case> cases = {
      {268, 14, kDisconnect}, {337, 39, kDisconnect}, {338, 20, std::nullopt}, {300, 40, std::nullopt},
      {14, 66, kInputChip},   {89, 93, kInputChip},   {90, 80, std::nullopt},  {97, 80, std::nullopt},
      {98, 66, kClipChip},    {215, 93, kClipChip},   {216, 80, std::nullopt}, {224, 66, kFilesChip},
      {305, 93, kFilesChip},  {306, 93, std::nullopt}, {150, 30, std::nullopt}, {-1, -1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hitTest(c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(Placement, StackedFromBottomRightThenWrapping) {
  // A 1280 × 800 work area and windows of 352 × 126 without frames: each
  // step is 134 pixels; the sixth would lie above the top.
  const Rect work{0, 0, 1280, 800};
  const std::vector<Point> want = {{912, 658}, {912, 524}, {912, 390}, {912, 256},
                                   {912, 122}, {912, 140}, {912, 0},   {912, 28}};
  for (int n = 0; n < static_cast<int>(want.size()); ++n) {
    EXPECT_EQ(placeWindow(n, work, 352, 126), want[n]) << n;
  }
  // A work area off the origin (a panel at the left and top) and a frame.
  EXPECT_EQ(placeWindow(0, Rect{48, 24, 1920, 1050}, 360, 150), (Point{1544, 884}));
  EXPECT_EQ(placeWindow(6, Rect{48, 24, 1920, 1050}, 360, 150), (Point{1544, 24}));
  EXPECT_EQ(placeWindow(13, Rect{48, 24, 1920, 1050}, 360, 150), (Point{1544, 52}));
  // Far beyond any screen, still inside the top rows.
  EXPECT_EQ(placeWindow(2'000'000'000, work, 352, 126).Y, (2'000'000'000 % 6) * 28);
}

TEST(SyncWindows, CreatesRestoresAndDestroys) {
  testing::FakeWindows w;
  std::vector<Viewer> list = {V("a", "A", "ia", 0s), V("b", "", "ib", 1s), V("c", "C", "ic", 2s)};
  w.failing = {"b"};
  syncWindows(w, list, false);
  ASSERT_EQ(w.Sids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(w.wins["a"].index, 0);
  EXPECT_EQ(w.wins["c"].index, 1) << "the index counts windows that exist";
  EXPECT_EQ(w.wins["a"].title, "ORV Remote — A");
  EXPECT_TRUE(w.wins["a"].visible);

  // The failed one is made at the next synchronisation; a minimised window
  // stays minimised without show-all.
  w.failing.clear();
  w.Minimise("a");
  syncWindows(w, list, false);
  EXPECT_EQ(w.wins["b"].index, 2);
  EXPECT_EQ(w.wins["b"].title, "ORV Remote — ib");
  EXPECT_TRUE(w.wins["a"].minimised);
  EXPECT_EQ(w.wins["a"].redraws, 2);

  syncWindows(w, list, true);
  EXPECT_FALSE(w.wins["a"].minimised);
  EXPECT_EQ(w.wins["c"].restores, 2);

  syncWindows(w, {list[2]}, false);
  EXPECT_EQ(w.Sids(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(w.destroyed, (std::vector<std::string>{"a", "b"}));
}

// A Notice with a fake desktop and hooks that record what they are given.
class NoticeTest : public ::testing::Test {
 protected:
  NoticeTest() : n_(FakeFactory(d_), clock_) {
    n_.SetHooks([this](const std::string& sid) { disconnects_.push_back(sid); },
                [this](const std::string& sid, bool i, bool c, bool f) { perms_.push_back({sid, Perm{i, c, f}}); });
  }
  // The centre of a zone of kind `k`.
  static std::pair<int, int> At(int k) {
    const Rect& r = layout()[k].rc;
    return {(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2};
  }
  void ClickZone(const std::string& sid, int k) {
    auto [x, y] = At(k);
    n_.Click(sid, x, y);
  }

  FakeDesktop d_;
  orv::testing::FakeClock clock_;
  Notice n_;
  std::vector<std::string> disconnects_;
  std::vector<std::pair<std::string, Perm>> perms_;
};

TEST_F(NoticeTest, BarAndWindowsFollowViewers) {
  n_.SetBar(true);
  EXPECT_EQ(d_.bar, "");
  EXPECT_TRUE(d_.windows.wins.empty());

  n_.Add(V("s1", "Alice", "ia", 0s));
  n_.Add(V("s2", "", "ib", 10s));
  EXPECT_EQ(d_.bar, "遠隔操作中: Alice, ib");
  ASSERT_EQ(d_.windows.wins.size(), 2u);

  // Off: the bar goes, the windows stay; on again: back with the names.
  n_.SetBar(false);
  EXPECT_EQ(d_.bar, "");
  EXPECT_FALSE(n_.BarOn());
  EXPECT_EQ(d_.windows.wins.size(), 2u);
  n_.SetBar(true);
  EXPECT_EQ(d_.bar, "遠隔操作中: Alice, ib");

  // Add under a known SID replaces, and shows every window again.
  d_.windows.Minimise("s1");
  n_.Add(V("s2", "Bob", "ib", 10s));
  EXPECT_EQ(d_.bar, "遠隔操作中: Alice, Bob");
  EXPECT_EQ(d_.windows.wins["s2"].title, "ORV Remote — Bob");
  EXPECT_FALSE(d_.windows.wins["s1"].minimised);

  n_.Remove("s1");
  n_.Remove("s2");
  EXPECT_EQ(d_.bar, "");
  EXPECT_TRUE(d_.windows.wins.empty());
  EXPECT_EQ(d_.windows.destroyed, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(d_.backends_made, 1);
}

TEST_F(NoticeTest, ShowRestoresOnlyWithViewers) {
  n_.Show();
  EXPECT_EQ(d_.backends_made, 0) << "nothing to show: no windows made";
  n_.Add(V("s1", "Alice", "ia"));
  d_.windows.Minimise("s1");
  n_.Show();
  EXPECT_FALSE(d_.windows.wins["s1"].minimised);
}

TEST_F(NoticeTest, ClicksReachTheHooks) {
  n_.Add(V("s1", "Alice", "ia"));
  ClickZone("s1", kClipChip);
  ASSERT_EQ(perms_.size(), 1u);
  EXPECT_EQ(perms_[0].first, "s1");
  EXPECT_EQ(perms_[0].second, (Perm{true, false, true}));
  EXPECT_EQ(n_.ViewerFor("s1")->Perm, (Perm{true, false, true})) << "the windows redraw the chip off";

  ClickZone("s1", kInputChip);
  ClickZone("s1", kFilesChip);
  ClickZone("s1", kClipChip);
  ASSERT_EQ(perms_.size(), 4u);
  EXPECT_EQ(perms_[1].second, (Perm{false, false, true}));
  EXPECT_EQ(perms_[2].second, (Perm{false, false, false}));
  EXPECT_EQ(perms_[3].second, (Perm{false, true, false}));

  ClickZone("s1", kDisconnect);
  EXPECT_EQ(disconnects_, (std::vector<std::string>{"s1"}));

  // Outside the zones, or for a window whose viewer is gone: nothing.
  n_.Click("s1", 5, 5);
  n_.Click("s1", 94, 80);
  n_.Click("gone", At(kInputChip).first, At(kInputChip).second);
  EXPECT_EQ(perms_.size(), 4u);
  EXPECT_EQ(disconnects_.size(), 1u);
}

// Rights withdrawn elsewhere show on the chips, and a click on another chip
// keeps them withdrawn.
TEST_F(NoticeTest, RightsChangedElsewhereStay) {
  n_.Add(V("s1", "Alice", "ia"));
  n_.SetPerm("s1", Perm{false, true, true});
  EXPECT_EQ(n_.ViewerFor("s1")->Perm, (Perm{false, true, true}));
  const int redraws = d_.windows.wins["s1"].redraws;
  n_.SetPerm("s1", Perm{false, true, true});
  EXPECT_EQ(d_.windows.wins["s1"].redraws, redraws) << "no change, no redraw";
  n_.SetPerm("unknown", Perm{false, false, false});

  ClickZone("s1", kFilesChip);
  ASSERT_EQ(perms_.size(), 1u);
  EXPECT_EQ(perms_[0].second, (Perm{false, true, false}));
}

// Hooks run with no lock held: a disconnect hook that removes the viewer, as
// the registry's does when the session closes at once, returns.
TEST_F(NoticeTest, HooksMayCallBack) {
  n_.SetHooks([this](const std::string& sid) { n_.Remove(sid); },
              [this](const std::string& sid, bool i, bool c, bool f) { n_.SetPerm(sid, Perm{i, c, f}); });
  n_.Add(V("s1", "Alice", "ia"));
  ClickZone("s1", kInputChip);
  EXPECT_EQ(n_.Snapshot()[0].Perm, (Perm{false, true, true}));
  ClickZone("s1", kDisconnect);
  EXPECT_TRUE(n_.Snapshot().empty());
  EXPECT_TRUE(d_.windows.wins.empty());
  EXPECT_EQ(d_.bar, "");
}

// A backend that gave up (its X server went away) is replaced at the next
// change, and the new one starts from the whole state.
TEST_F(NoticeTest, LostBackendIsRemade) {
  n_.Add(V("s1", "Alice", "ia"));
  n_.Add(V("s2", "Bob", "ib", 1s));
  EXPECT_EQ(d_.backends_made, 1);
  d_.LoseAll();
  d_.bar.clear();
  d_.windows.wins.clear();
  n_.Add(V("s3", "Carol", "ic", 2s));
  EXPECT_EQ(d_.backends_made, 2);
  EXPECT_EQ(d_.bar, "遠隔操作中: Alice, Bob, Carol");
  EXPECT_EQ(d_.windows.Sids(), (std::vector<std::string>{"s1", "s2", "s3"}));
}

TEST(NoticeWithoutBackend, KeepsState) {
  Notice n(nullptr);
  n.Add(V("s1", "Alice", "ia"));
  n.SetBar(false);
  EXPECT_FALSE(n.BarOn());
  EXPECT_EQ(n.BarText(), "");
  EXPECT_EQ(n.Snapshot().size(), 1u);
}

}  // namespace
}  // namespace orv::notice
