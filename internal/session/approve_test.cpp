#include "internal/session/approve.h"

#include <gtest/gtest.h>

#include <thread>

namespace orv::session {
namespace {

using namespace std::chrono_literals;

Ask AskOf(const std::string& sid) { return Ask{sid, "Alice", "203.0.113.9", std::chrono::system_clock::now()}; }

TEST(AskTable, AnAnswerSettlesARequestOnce) {
  AskTable t;
  auto a = t.BeginAsk(AskOf("s1"));
  auto b = t.BeginAsk(AskOf("s2"));
  EXPECT_EQ(t.PendingAsks().size(), 2u);

  EXPECT_TRUE(t.AnswerAsk("s1", true));
  EXPECT_FALSE(t.AnswerAsk("s1", false)) << "a second answer";
  EXPECT_FALSE(t.AnswerAsk("never-asked", true));
  EXPECT_EQ(t.Wait(a, 0ms), AskState::Allowed);
  ASSERT_EQ(t.PendingAsks().size(), 1u);
  EXPECT_EQ(t.PendingAsks()[0].SID, "s2");

  EXPECT_TRUE(t.AnswerAsk("s2", false));
  EXPECT_EQ(t.Wait(b, 0ms), AskState::Denied);
  EXPECT_TRUE(t.PendingAsks().empty());
  // The entries stay until their waiters end them.
  t.EndAsk(a);
  t.EndAsk(b);
  EXPECT_FALSE(t.AnswerAsk("s1", true));
}

TEST(AskTable, WaitEndsWithTheAnswerOrTheTimeOut) {
  AskTable t;
  auto e = t.BeginAsk(AskOf("s1"));
  EXPECT_EQ(t.Wait(e, 10ms), AskState::Pending) << "nobody answered";
  std::thread answer([&] { t.AnswerAsk("s1", true); });
  EXPECT_EQ(t.Wait(e, 1h), AskState::Allowed);
  answer.join();
}

TEST(AskTable, EndingAndWithdrawing) {
  AskTable t;
  // Ending a pending request denies it and takes it out.
  auto e = t.BeginAsk(AskOf("s1"));
  t.EndAsk(e);
  EXPECT_EQ(t.Wait(e, 0ms), AskState::Denied);
  EXPECT_FALSE(t.AnswerAsk("s1", true));

  // A newer request of the same session replaces the older one; the older
  // waiter's end leaves the newer in place.
  auto old_one = t.BeginAsk(AskOf("s2"));
  auto new_one = t.BeginAsk(AskOf("s2"));
  EXPECT_EQ(t.PendingAsks().size(), 1u);
  t.EndAsk(old_one);
  EXPECT_TRUE(t.IsPending(new_one));
  EXPECT_EQ(t.PendingAsks().size(), 1u);

  // Admission withdraws the session's request.
  t.EndAskBySID("s2");
  EXPECT_EQ(t.Wait(new_one, 0ms), AskState::Denied);
  EXPECT_TRUE(t.PendingAsks().empty());
  t.EndAskBySID("s2");  // nothing left: no effect
}

}  // namespace
}  // namespace orv::session
