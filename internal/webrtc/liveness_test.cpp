// The silence bounds on a driven clock: a viewer that stops sending is
// reported disconnected and then failed exactly at the bounds, a viewer that
// answers the pokes never is, and the pokes come at their pace.
#include "internal/webrtc/liveness.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace orv::webrtc {
namespace {

using namespace std::chrono_literals;
using State = PeerConnectionState;

const Timeouts kBounds{4000ms, 6000ms};  // pokes after 1000 ms of silence

// One Check after each step of `step` until `total` has passed; what it said.
struct Seen {
  std::vector<std::chrono::milliseconds> pokes;
  std::vector<std::pair<std::chrono::milliseconds, State>> reports;
};
Seen Drive(Liveness& l, testing::FakeClock& clock, std::chrono::milliseconds step, std::chrono::milliseconds total,
         bool answers_pokes) {
  Seen seen;
  for (auto t = step; t <= total; t += step) {
    clock.Advance(step);
    auto v = l.Check();
    if (v.poke) {
      seen.pokes.push_back(t);
      if (answers_pokes) l.Heard();
    }
    if (v.report) seen.reports.emplace_back(t, *v.report);
  }
  return seen;
}

TEST(Liveness, SilentViewerIsDisconnectedThenFailedAtTheBounds) {
  testing::FakeClock clock;
  Liveness l(kBounds, clock);
  clock.Advance(60s);
  EXPECT_FALSE(l.Check().report) << "judged before the connection was up";

  l.Start();
  auto seen = Drive(l, clock, 250ms, 10s, false);
  ASSERT_EQ(seen.reports.size(), 2u);
  EXPECT_EQ(seen.reports[0], std::make_pair(std::chrono::milliseconds(4000), State::Disconnected));
  EXPECT_EQ(seen.reports[1], std::make_pair(std::chrono::milliseconds(6000), State::Failed));
  // Poked once a second of silence, up to the failure; nothing after it.
  EXPECT_EQ(seen.pokes, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 3000ms, 4000ms, 5000ms, 6000ms}));
}

TEST(Liveness, ViewerThatAnswersIsNeverTakenForGone) {
  testing::FakeClock clock;
  Liveness l(kBounds, clock);
  l.Start();
  auto seen = Drive(l, clock, 250ms, 120s, true);
  EXPECT_TRUE(seen.reports.empty());
  EXPECT_EQ(seen.pokes.size(), 120u);  // one each second of idle line

  // Traffic of its own keeps the line from being poked at all.
  testing::FakeClock busy_clock;
  Liveness busy(kBounds, busy_clock);
  busy.Start();
  for (int i = 0; i < 100; i++) {
    busy_clock.Advance(500ms);
    busy.Heard();
    auto v = busy.Check();
    EXPECT_FALSE(v.poke);
    EXPECT_FALSE(v.report);
  }
}

// A viewer that comes back after the disconnect bound but before failure is
// not failed later for the earlier silence, and is not reported twice.
TEST(Liveness, ReturningViewerAndOneJump) {
  testing::FakeClock clock;
  Liveness l(kBounds, clock);
  l.Start();
  clock.Advance(4500ms);
  EXPECT_EQ(l.Check().report, State::Disconnected);
  l.Heard();
  auto seen = Drive(l, clock, 500ms, 7s, false);
  ASSERT_EQ(seen.reports.size(), 1u);
  EXPECT_EQ(seen.reports[0].second, State::Failed);  // the second silence, counted from its start
  EXPECT_EQ(seen.reports[0].first, 6000ms);

  // A single long gap (a stalled watchdog) goes straight to failed.
  Liveness jump(kBounds, clock);
  jump.Start();
  clock.Advance(30s);
  auto v = jump.Check();
  EXPECT_TRUE(v.poke);
  EXPECT_EQ(v.report, State::Failed);
  EXPECT_FALSE(jump.Check().report);
}

TEST(Liveness, CheckPeriodFollowsTheBound) {
  testing::FakeClock clock;
  EXPECT_EQ(Liveness(Timeouts{}, clock).Period(), 500ms);
  EXPECT_EQ(Liveness(kBounds, clock).Period(), 500ms);
  EXPECT_EQ(Liveness(Timeouts{800ms, 900ms}, clock).Period(), 100ms);
  EXPECT_EQ(Liveness(Timeouts{50ms, 90ms}, clock).Period(), 20ms);
}

}  // namespace
}  // namespace orv::webrtc
