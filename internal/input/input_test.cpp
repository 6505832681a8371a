#include "internal/input/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv::input {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

TEST(ParseEvent, ReadsEveryFieldAndDefaultsAbsentOnes) {
  auto e = ParseEvent(R"({"t":"wh","x":10.5,"y":-3,"b":2,"dx":-120,"dy":60,"code":"KeyA","s":"hé","extra":[1]})");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(*e, (Event{"wh", 10.5, -3, 2, -120, 60, "KeyA", "hé"}));

  auto bare = ParseEvent(R"({"t":"mm"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, Event{.T = "mm"});

  auto nulls = ParseEvent(R"({"t":"kd","code":null,"x":null,"b":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, Event{.T = "kd"});
}

TEST(ParseEvent, KeyNamesIgnoreLetterCase) {
  auto e = ParseEvent(R"({"T":"kd","Code":"Enter","DY":1})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->T, "kd");
  EXPECT_EQ(e->Code, "Enter");
  EXPECT_EQ(e->DY, 1);
}

TEST(ParseEvent, RejectsMalformedInput) {
  for (const char* bad : {
           "", "not json", "[1,2]", "\"mm\"",
           R"({"t":5})",              // type must be text
           R"({"t":"mm","x":"1"})",   // coordinates must be numbers
           R"({"t":"md","b":1.5})",   // button must be whole
           R"({"t":"md","b":true})",
           R"({"t":"md","b":1e12})",  // beyond any button number
           R"({"t":"md","b":99999999999})",
           R"({"t":"text","s":{}})",
       }) {
    EXPECT_FALSE(ParseEvent(bad).has_value()) << bad;
  }
  auto whole = ParseEvent(R"({"t":"md","b":1.0})");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->B, 1);
}

TEST(ParseEvent, RoundTripsTheViewerForm) {
  Event e{"text", 0, 0, 0, 0, 0, "", "line1\r\nline2 😀"};
  auto back = EventFromJson(ToJson(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  EXPECT_EQ(DumpCompact(ToJson(Event{.T = "mm", .X = 3, .Y = 4})), R"({"t":"mm","x":3.0,"y":4.0})");
}

class MockInjector : public Injector {
 public:
  MOCK_METHOD(Status, CtrlAltDel, (), (override));
  MOCK_METHOD(CursorPoint, CursorPos, (), (override));
  MOCK_METHOD(std::string, CursorShape, (), (override));
  MOCK_METHOD(void, Key, (const std::string&, bool), (override));
  MOCK_METHOD(void, MouseButton, (int, bool, double, double), (override));
  MOCK_METHOD(void, MouseMove, (double, double), (override));
  MOCK_METHOD(void, Text, (const std::string&), (override));
  MOCK_METHOD(void, Wheel, (double, double, double, double), (override));
  MOCK_METHOD(void, KeyFor, (Owner, const std::string&, bool), (override));
  MOCK_METHOD(void, MouseButtonFor, (Owner, int, bool, double, double), (override));
  MOCK_METHOD(void, ReleaseAll, (Owner), (override));
};

TEST(Handle, DispatchesByType) {
  StrictMock<MockInjector> inj;
  EXPECT_CALL(inj, MouseMove(1.5, 2.5));
  Handle(inj, {.T = "mm", .X = 1.5, .Y = 2.5});
  EXPECT_CALL(inj, MouseButton(1, true, 3, 4));
  Handle(inj, {.T = "md", .X = 3, .Y = 4, .B = 1});
  EXPECT_CALL(inj, MouseButton(3, false, 3, 4));  // the injector decides about unknown buttons
  Handle(inj, {.T = "mu", .X = 3, .Y = 4, .B = 3});
  EXPECT_CALL(inj, Wheel(-120, 60, 7, 8));
  Handle(inj, {.T = "wh", .X = 7, .Y = 8, .DX = -120, .DY = 60});
  EXPECT_CALL(inj, Key("ArrowUp", true));
  Handle(inj, {.T = "kd", .Code = "ArrowUp"});
  EXPECT_CALL(inj, Key("ArrowUp", false));
  Handle(inj, {.T = "ku", .Code = "ArrowUp"});
  EXPECT_CALL(inj, Text("hi"));
  Handle(inj, {.T = "text", .S = "hi"});
  EXPECT_CALL(inj, CtrlAltDel()).WillOnce(Return(Status(Fail("SendSAS unavailable"))));
  Handle(inj, {.T = "cad"});
  // Unknown or differently spelt types reach nothing (StrictMock fails otherwise).
  Handle(inj, {.T = "MM"});
  Handle(inj, {.T = ""});
  Handle(inj, {.T = "kp", .Code = "KeyA"});
}

TEST(Handle, KeysAndButtonsOfAnOwnerArePressedOnItsBehalf) {
  StrictMock<MockInjector> inj;
  EXPECT_CALL(inj, KeyFor(7, "ShiftLeft", true));
  Handle(inj, {.T = "kd", .Code = "ShiftLeft"}, 7);
  EXPECT_CALL(inj, KeyFor(7, "ShiftLeft", false));
  Handle(inj, {.T = "ku", .Code = "ShiftLeft"}, 7);
  EXPECT_CALL(inj, MouseButtonFor(7, 2, true, 3, 4));
  Handle(inj, {.T = "md", .X = 3, .Y = 4, .B = 2}, 7);
  EXPECT_CALL(inj, MouseButtonFor(7, 2, false, 3, 4));
  Handle(inj, {.T = "mu", .X = 3, .Y = 4, .B = 2}, 7);
  // Everything else goes as without an owner; owner 0 is nobody.
  EXPECT_CALL(inj, MouseMove(1, 2));
  Handle(inj, {.T = "mm", .X = 1, .Y = 2}, 7);
  EXPECT_CALL(inj, Text("x"));
  Handle(inj, {.T = "text", .S = "x"}, 7);
  EXPECT_CALL(inj, Key("KeyA", true));
  Handle(inj, {.T = "kd", .Code = "KeyA"}, 0);
  EXPECT_CALL(inj, MouseButton(0, true, 0, 0));
  Handle(inj, {.T = "md"}, 0);
}

TEST(HelperMode, IsAProcessWideSwitchOffAtStart) {
  EXPECT_FALSE(HelperMode());
  EnsureInputDesktop();
  SetHelperMode(true);
  EXPECT_TRUE(HelperMode());
  EnsureInputDesktop();  // nothing to switch on X11, and nothing breaks
  SetHelperMode(false);
  EXPECT_FALSE(HelperMode());
}

}  // namespace
}  // namespace orv::input
