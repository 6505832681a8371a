// What the Windows injector hands to SendInput, worked out without Windows:
// one record per key or button transition, with the pauses typing needs.
// The Windows backend only carries these out, so the rules are tested on
// every platform.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::input {

// Flags of the keyboard and mouse records, as Windows defines them.
namespace winflag {
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;
inline constexpr uint32_t kKeyScanCode = 0x0008;
inline constexpr uint32_t kLeftDown = 0x0002;
inline constexpr uint32_t kLeftUp = 0x0004;
inline constexpr uint32_t kRightDown = 0x0008;
inline constexpr uint32_t kRightUp = 0x0010;
inline constexpr uint32_t kMiddleDown = 0x0020;
inline constexpr uint32_t kMiddleUp = 0x0040;
inline constexpr uint32_t kWheel = 0x0800;
inline constexpr uint32_t kHWheel = 0x1000;
}  // namespace winflag

inline constexpr uint16_t kVkEnter = 0x0D;
inline constexpr uint16_t kVkTab = 0x09;
inline constexpr uint16_t kVkPause = 0x13;
inline constexpr uint16_t kVkNumLock = 0x90;

// One SendInput record, or a pause before the next.
struct WinInput {
  enum Kind { kKeyboard, kMouse, kPause };
  Kind kind = kKeyboard;
  uint16_t vk = 0;          // keyboard: virtual key, or 0
  uint16_t scan = 0;        // keyboard: scan code or UTF-16 unit
  uint32_t flags = 0;       // keyboard or mouse flags
  int32_t mouse_data = 0;   // mouse: wheel amount
  int pause_ms = 0;         // pause: how long
  friend bool operator==(const WinInput&, const WinInput&) = default;
};

// A coordinate or wheel amount as Windows takes it: truncated toward zero,
// clamped to 32 bits; not-a-number gives 0.
int32_t TruncToInt32(double v);

// A key by its code name, pressed or let go. Num Lock is switched on first
// (a press, a release, 8 ms) when a numpad key goes down while it is off.
// Unknown names give nothing.
std::vector<WinInput> KeyInputs(std::string_view code, bool down, bool numlock_on);

// A mouse button (0 left, 1 middle, 2 right); other numbers give nothing.
std::vector<WinInput> ButtonInputs(int button, bool down);

// Wheel amounts in Windows units, dy positive scrolling down: the vertical
// event first (its data is minus dy), then the horizontal one; zero axes
// give nothing.
std::vector<WinInput> WheelInputs(double dx, double dy);

// Text typed as Unicode key presses, whatever the keyboard layout: every
// UTF-16 unit (both halves of a surrogate pair alike) pressed and released,
// then 4 ms; line breaks as Enter, then
// 12 ms; tabs as Tab.
std::vector<WinInput> TextInputs(std::string_view text);

}  // namespace orv::input
