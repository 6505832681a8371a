#include "internal/input/keymap.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace orv::input {
namespace {

TEST(KeyTable, HasEveryRowOnceWithItsScanCode) {
  auto rows = KeyTable();
  ASSERT_EQ(rows.size(), 130u);
  std::set<std::string_view> names;
  std::set<std::pair<uint16_t, bool>> scans;
  for (const KeyRow& r : rows) {
    EXPECT_TRUE(names.insert(r.Name).second) << "duplicate name " << r.Name;
    EXPECT_TRUE(scans.insert({r.Key.Code, r.Key.Ext}).second) << "duplicate scan code of " << r.Name;
  }
  struct Case {
    const char* name;
    Scan scan;
  } cases[] = {
      {"Escape", {0x01, false}},      {"Backspace", {0x0E, false}},     {"Enter", {0x1C, false}},
      {"Backquote", {0x29, false}},   {"ShiftRight", {0x36, false}},    {"CapsLock", {0x3A, false}},
      {"F10", {0x44, false}},         {"Numpad5", {0x4C, false}},       {"NumpadDecimal", {0x53, false}},
      {"IntlBackslash", {0x56, false}}, {"F12", {0x58, false}},         {"F13", {0x64, false}},
      {"F23", {0x6E, false}},         {"F24", {0x76, false}},           {"KanaMode", {0x70, false}},
      {"IntlRo", {0x73, false}},      {"Convert", {0x79, false}},       {"NonConvert", {0x7B, false}},
      {"IntlYen", {0x7D, false}},     {"NumpadEqual", {0x59, false}},   {"NumpadComma", {0x7E, false}},
      {"ControlRight", {0x1D, true}}, {"NumpadEnter", {0x1C, true}},    {"PrintScreen", {0x37, true}},
      {"ArrowUp", {0x48, true}},      {"ArrowRight", {0x4D, true}},     {"Delete", {0x53, true}},
      {"ContextMenu", {0x5D, true}},  {"MediaTrackNext", {0x19, true}}, {"AudioVolumeMute", {0x20, true}},
  };
  for (const Case& c : cases) {
    auto s = LookupScan(c.name);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(*s, c.scan) << c.name;
  }
  EXPECT_FALSE(LookupScan("Pause").has_value());
  EXPECT_FALSE(LookupScan("keya").has_value());  // names are case-sensitive
  EXPECT_FALSE(LookupScan("Fn").has_value());
}

TEST(KeyTable, NumpadSetIsTheElevenDigitKeys) {
  int n = 0;
  for (const KeyRow& r : KeyTable()) n += IsNumpadKey(r.Name) ? 1 : 0;
  EXPECT_EQ(n, 11);
  EXPECT_TRUE(IsNumpadKey("Numpad0"));
  EXPECT_TRUE(IsNumpadKey("NumpadDecimal"));
  EXPECT_FALSE(IsNumpadKey("NumpadEnter"));
  EXPECT_FALSE(IsNumpadKey("NumpadAdd"));
  EXPECT_FALSE(IsNumpadKey("Digit5"));
}

// Every key reaches a distinct Linux key, so no two viewer keys collide on
// the desktop; the codes are those of linux/input-event-codes.h.
TEST(LinuxKeys, EveryRowMapsToItsOwnKey) {
  std::set<int> seen;
  for (const KeyRow& r : KeyTable()) {
    int k = LinuxKeyFromScan(r.Key);
    EXPECT_GT(k, 0) << r.Name;
    EXPECT_LE(k, 247) << r.Name;  // X keycodes end at 255
    EXPECT_TRUE(seen.insert(k).second) << "two keys share Linux key " << k << " (" << r.Name << ")";
  }
  struct Case {
    const char* name;
    int key;
  } cases[] = {
      {"Escape", 1},          {"Enter", 28},          {"KeyA", 30},            {"Space", 57},
      {"NumLock", 69},        {"Numpad5", 76},        {"IntlBackslash", 86},   {"F11", 87},
      {"F12", 88},            {"IntlRo", 89},         {"Convert", 92},         {"KanaMode", 93},
      {"NonConvert", 94},     {"NumpadEqual", 117},   {"NumpadComma", 121},    {"IntlYen", 124},
      {"F13", 183},           {"F23", 193},           {"F24", 194},            {"NumpadEnter", 96},
      {"ControlRight", 97},   {"NumpadDivide", 98},   {"PrintScreen", 99},     {"AltRight", 100},
      {"Home", 102},          {"ArrowUp", 103},       {"PageUp", 104},         {"ArrowLeft", 105},
      {"ArrowRight", 106},    {"End", 107},           {"ArrowDown", 108},      {"PageDown", 109},
      {"Insert", 110},        {"Delete", 111},        {"AudioVolumeMute", 113}, {"AudioVolumeDown", 114},
      {"AudioVolumeUp", 115}, {"MetaLeft", 125},      {"MetaRight", 126},      {"ContextMenu", 127},
      {"MediaTrackNext", 163}, {"MediaPlayPause", 164}, {"MediaTrackPrevious", 165}, {"MediaStop", 166},
      {"Pause", 119},
  };
  for (const Case& c : cases) EXPECT_EQ(LinuxKeyForCode(c.name), c.key) << c.name;
  EXPECT_EQ(LinuxKeyForCode("Lang1"), 0);
  EXPECT_EQ(LinuxKeyForCode(""), 0);
  EXPECT_EQ(LinuxKeyFromScan({0x54, false}), 0);
  EXPECT_EQ(LinuxKeyFromScan({0x01, true}), 0);
}

}  // namespace
}  // namespace orv::input
