#include "internal/input/sendinput.h"

#include <gtest/gtest.h>

namespace orv::input {
namespace {

using namespace winflag;

WinInput Key(uint16_t vk, uint16_t scan, uint32_t flags) { return WinInput{WinInput::kKeyboard, vk, scan, flags}; }
WinInput Mouse(uint32_t flags, int32_t data = 0) { return WinInput{WinInput::kMouse, 0, 0, flags, data}; }
WinInput Wait(int ms) { return WinInput{WinInput::kPause, 0, 0, 0, 0, ms}; }
WinInput Unit(uint16_t u, bool up) { return Key(0, u, kKeyUnicode | (up ? kKeyUp : 0)); }

TEST(SendInputPlan, Keys) {
  struct Case {
    const char* code;
    bool down;
    bool numlock_on;
    std::vector<WinInput> want;
  };
  const Case cases[] = {
      {"KeyA", true, true, {Key(0, 0x1E, kKeyScanCode)}},
      {"KeyA", false, true, {Key(0, 0x1E, kKeyScanCode | kKeyUp)}},
      {"ArrowUp", true, true, {Key(0, 0x48, kKeyScanCode | kKeyExtended)}},
      {"ArrowUp", false, true, {Key(0, 0x48, kKeyScanCode | kKeyExtended | kKeyUp)}},
      {"Pause", true, false, {Key(kVkPause, 0, 0)}},
      {"Pause", false, false, {Key(kVkPause, 0, kKeyUp)}},
      // Num Lock off: switched on, a pause, then the key; never on release.
      {"Numpad5", true, false, {Key(kVkNumLock, 0, 0), Key(kVkNumLock, 0, kKeyUp), Wait(8), Key(0, 0x4C, kKeyScanCode)}},
      {"Numpad5", true, true, {Key(0, 0x4C, kKeyScanCode)}},
      {"Numpad5", false, false, {Key(0, 0x4C, kKeyScanCode | kKeyUp)}},
      {"NumpadEnter", true, false, {Key(0, 0x1C, kKeyScanCode | kKeyExtended)}},
      {"NoSuchKey", true, true, {}},
      {"", true, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyInputs(c.code, c.down, c.numlock_on), c.want) << c.code << " " << c.down;
}

TEST(SendInputPlan, ButtonsAndWheel) {
  EXPECT_EQ(ButtonInputs(0, true), std::vector{Mouse(kLeftDown)});
  EXPECT_EQ(ButtonInputs(0, false), std::vector{Mouse(kLeftUp)});
  EXPECT_EQ(ButtonInputs(1, true), std::vector{Mouse(kMiddleDown)});
  EXPECT_EQ(ButtonInputs(2, false), std::vector{Mouse(kRightUp)});
  EXPECT_TRUE(ButtonInputs(3, true).empty());
  EXPECT_TRUE(ButtonInputs(-1, true).empty());

  EXPECT_EQ(WheelInputs(0, 120), std::vector{Mouse(kWheel, -120)});
  EXPECT_EQ(WheelInputs(-120, 0), std::vector{Mouse(kHWheel, -120)});
  EXPECT_EQ(WheelInputs(30.9, -7.5), (std::vector{Mouse(kWheel, 7), Mouse(kHWheel, 30)}));
  EXPECT_TRUE(WheelInputs(0, 0).empty());
  EXPECT_EQ(WheelInputs(0, 1e300), std::vector{Mouse(kWheel, INT32_MIN)});
}

TEST(SendInputPlan, TextIsUnicodeUnitsWithEnterBetweenLines) {
  // "a\r\nb": the carriage return is not typed; Enter and 12 ms between the lines.
  EXPECT_EQ(TextInputs("a\r\nb"), (std::vector{Unit('a', false), Unit('a', true), Wait(4), Key(kVkEnter, 0, 0),
                                               Key(kVkEnter, 0, kKeyUp), Wait(12), Unit('b', false), Unit('b', true),
                                               Wait(4)}));
  // Outside the basic plane: both halves of the surrogate pair, each by itself.
  EXPECT_EQ(TextInputs("\xF0\x9F\x98\x80"),  // U+1F600
            (std::vector{Unit(0xD83D, false), Unit(0xD83D, true), Wait(4), Unit(0xDE00, false), Unit(0xDE00, true),
                         Wait(4)}));
  // Japanese goes in as it is, not through the keyboard layout.
  auto jp = TextInputs("日本");
  ASSERT_EQ(jp.size(), 6u);
  EXPECT_EQ(jp[0], Unit(0x65E5, false));
  EXPECT_EQ(jp[3], Unit(0x672C, false));
  EXPECT_EQ(TextInputs("\t"), (std::vector{Key(kVkTab, 0, 0), Key(kVkTab, 0, kKeyUp), Wait(4)}));
  EXPECT_TRUE(TextInputs("").empty());
}

}  // namespace
}  // namespace orv::input
