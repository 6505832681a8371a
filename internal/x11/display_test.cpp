// The shared X error handling against a private Xvfb: traps see exactly the
// errors of their own requests, on their own connection.
#include "internal/x11/display.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/require.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros (None, Bool, BadRequest) clash with names above.
#include <X11/Xlib.h>

namespace orv::x11 {
namespace {

// A request that fails with BadWindow: no client owns window id 1.
void FailingRequest(Connection& c) { XMapWindow(c.get(), 1); }
// A request that succeeds.
void GoodRequest(Connection& c) { XMapWindow(c.get(), c.root()); }

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<testing::Xvfb>(320, 200);
    ORV_REQUIRE(xvfb_->ok(), "Xvfb is not installed");
  }
  std::unique_ptr<Connection> Open(std::string_view owner) {
    auto c = Connection::Open("", owner);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<testing::Xvfb> xvfb_;
};

// Capture's and input's connections side by side: an error on one reaches
// only the trap on it, never a trap or the log of the other.
TEST_F(X11Test, ErrorStaysWithItsConnectionAndTrap) {
  auto capture = Open("capture");
  auto input = Open("input");
  ASSERT_TRUE(capture && input);
  testing::LogCapture log;

  ErrorTrap input_trap(*input);
  GoodRequest(*input);
  {
    ErrorTrap capture_trap(*capture);
    FailingRequest(*capture);
    auto e = capture_trap.Check();
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("BadWindow"), std::string::npos) << *e;
    EXPECT_NE(e->find("request 8.0"), std::string::npos) << *e;  // X_MapWindow
    EXPECT_EQ(capture_trap.Check(), e);  // kept
  }
  EXPECT_EQ(input_trap.Check(), std::nullopt);

  // Without a trap the error is logged under its owner's name and nothing
  // else happens; the other connection's trap stays clean.
  FailingRequest(*capture);
  XSync(capture->get(), False);
  EXPECT_TRUE(log.Has("capture: X error BadWindow"));
  EXPECT_FALSE(log.Has("input: X error"));
  EXPECT_EQ(input_trap.Check(), std::nullopt);
  EXPECT_FALSE(capture->lost());
}

// Traps nest: the inner one takes what failed while it was set, the outer one
// keeps what failed before.
TEST_F(X11Test, NestedTraps) {
  auto c = Open("capture");
  ASSERT_TRUE(c);
  ErrorTrap outer(*c);
  XUnmapWindow(c->get(), 1);  // request 10
  {
    ErrorTrap inner(*c);
    FailingRequest(*c);  // request 8
    auto e = inner.Check();
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("request 8.0"), std::string::npos) << *e;
  }
  auto e = outer.Check();
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("request 10.0"), std::string::npos) << *e;

  ErrorTrap clean(*c);
  GoodRequest(*c);
  EXPECT_EQ(clean.Check(), std::nullopt);
}

// Two threads, each with a connection of its own, trapping at the same time:
// each sees its own errors and only those.
TEST_F(X11Test, TwoThreadsTrapAtOnce) {
  auto a = Open("capture");
  auto b = Open("input");
  ASSERT_TRUE(a && b);
  std::atomic<int> wrong{0};
  auto run = [&](Connection& c, int phase) {
    for (int i = 0; i < 300; i++) {
      bool fail = (i + phase) % 2 == 0;
      ErrorTrap trap(c);
      if (fail) FailingRequest(c);
      else GoodRequest(c);
      if (trap.Check().has_value() != fail) wrong++;
    }
  };
  std::thread ta([&] { run(*a, 0); });
  std::thread tb([&] { run(*b, 1); });
  ta.join();
  tb.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A server that goes away marks the connection lost instead of ending the
// process; traps then report the loss.
TEST_F(X11Test, LostServerIsReportedNotFatal) {
  auto c = Open("input");
  ASSERT_TRUE(c);
  testing::LogCapture log;
  xvfb_.reset();  // stops the server
  ErrorTrap trap(*c);
  GoodRequest(*c);
  EXPECT_EQ(trap.Check(), std::optional<std::string>("connection lost"));
  EXPECT_TRUE(c->lost());
  EXPECT_TRUE(log.Has("input: X connection lost"));
}

}  // namespace
}  // namespace orv::x11
