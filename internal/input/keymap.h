// The physical key table: UI Events key-code names to PC set-1 scan codes, and
// from there to the Linux input key codes that X servers with evdev keycodes
// use (X keycode = Linux key code + 8).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orv::input {

struct Scan {
  uint16_t Code = 0;  // set-1 scan code
  bool Ext = false;   // extended key (0xE0 prefix)
  friend bool operator==(const Scan&, const Scan&) = default;
};

struct KeyRow {
  std::string_view Name;
  Scan Key;
};

// The 130 rows of the key table in their own order. "Pause" is not a row; it
// has no set-1 scan code of its own and is handled by name.
std::span<const KeyRow> KeyTable();
std::optional<Scan> LookupScan(std::string_view code);
// "Numpad0".."Numpad9" and "NumpadDecimal": keys whose meaning depends on Num Lock.
bool IsNumpadKey(std::string_view code);

// The Linux key code of the key with this scan code; 0 when there is none.
int LinuxKeyFromScan(Scan s);
constexpr int kLinuxKeyPause = 119;
constexpr int kLinuxKeyNumLock = 69;
constexpr int kLinuxKeyEnter = 28;
constexpr int kLinuxKeyTab = 15;
// The Linux key code for a key name ("Pause" included); 0 for unknown names.
int LinuxKeyForCode(std::string_view code);

}  // namespace orv::input
