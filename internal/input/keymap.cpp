#include "internal/input/keymap.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

namespace orv::input {
namespace {

constexpr std::array<KeyRow, 130> kRows = {{
    // 01-0E
    {"Escape", {0x01, false}}, {"Digit1", {0x02, false}}, {"Digit2", {0x03, false}}, {"Digit3", {0x04, false}},
    {"Digit4", {0x05, false}}, {"Digit5", {0x06, false}}, {"Digit6", {0x07, false}}, {"Digit7", {0x08, false}},
    {"Digit8", {0x09, false}}, {"Digit9", {0x0A, false}}, {"Digit0", {0x0B, false}}, {"Minus", {0x0C, false}},
    {"Equal", {0x0D, false}}, {"Backspace", {0x0E, false}},
    // 0F-1C
    {"Tab", {0x0F, false}}, {"KeyQ", {0x10, false}}, {"KeyW", {0x11, false}}, {"KeyE", {0x12, false}},
    {"KeyR", {0x13, false}}, {"KeyT", {0x14, false}}, {"KeyY", {0x15, false}}, {"KeyU", {0x16, false}},
    {"KeyI", {0x17, false}}, {"KeyO", {0x18, false}}, {"KeyP", {0x19, false}}, {"BracketLeft", {0x1A, false}},
    {"BracketRight", {0x1B, false}}, {"Enter", {0x1C, false}},
    // 1D-29
    {"ControlLeft", {0x1D, false}}, {"KeyA", {0x1E, false}}, {"KeyS", {0x1F, false}}, {"KeyD", {0x20, false}},
    {"KeyF", {0x21, false}}, {"KeyG", {0x22, false}}, {"KeyH", {0x23, false}}, {"KeyJ", {0x24, false}},
    {"KeyK", {0x25, false}}, {"KeyL", {0x26, false}}, {"Semicolon", {0x27, false}}, {"Quote", {0x28, false}},
    {"Backquote", {0x29, false}},
    // 2A-36
    {"ShiftLeft", {0x2A, false}}, {"Backslash", {0x2B, false}}, {"KeyZ", {0x2C, false}}, {"KeyX", {0x2D, false}},
    {"KeyC", {0x2E, false}}, {"KeyV", {0x2F, false}}, {"KeyB", {0x30, false}}, {"KeyN", {0x31, false}},
    {"KeyM", {0x32, false}}, {"Comma", {0x33, false}}, {"Period", {0x34, false}}, {"Slash", {0x35, false}},
    {"ShiftRight", {0x36, false}},
    // 37-3A
    {"NumpadMultiply", {0x37, false}}, {"AltLeft", {0x38, false}}, {"Space", {0x39, false}},
    {"CapsLock", {0x3A, false}},
    // 3B-44
    {"F1", {0x3B, false}}, {"F2", {0x3C, false}}, {"F3", {0x3D, false}}, {"F4", {0x3E, false}},
    {"F5", {0x3F, false}}, {"F6", {0x40, false}}, {"F7", {0x41, false}}, {"F8", {0x42, false}},
    {"F9", {0x43, false}}, {"F10", {0x44, false}},
    // 45-53
    {"NumLock", {0x45, false}}, {"ScrollLock", {0x46, false}}, {"Numpad7", {0x47, false}},
    {"Numpad8", {0x48, false}}, {"Numpad9", {0x49, false}}, {"NumpadSubtract", {0x4A, false}},
    {"Numpad4", {0x4B, false}}, {"Numpad5", {0x4C, false}}, {"Numpad6", {0x4D, false}},
    {"NumpadAdd", {0x4E, false}}, {"Numpad1", {0x4F, false}}, {"Numpad2", {0x50, false}},
    {"Numpad3", {0x51, false}}, {"Numpad0", {0x52, false}}, {"NumpadDecimal", {0x53, false}},
    // 56-58
    {"IntlBackslash", {0x56, false}}, {"F11", {0x57, false}}, {"F12", {0x58, false}},
    // 64-6E
    {"F13", {0x64, false}}, {"F14", {0x65, false}}, {"F15", {0x66, false}}, {"F16", {0x67, false}},
    {"F17", {0x68, false}}, {"F18", {0x69, false}}, {"F19", {0x6A, false}}, {"F20", {0x6B, false}},
    {"F21", {0x6C, false}}, {"F22", {0x6D, false}}, {"F23", {0x6E, false}},
    {"F24", {0x76, false}},
    {"KanaMode", {0x70, false}},
    {"IntlRo", {0x73, false}},
    {"Convert", {0x79, false}},
    {"NonConvert", {0x7B, false}},
    {"IntlYen", {0x7D, false}},
    {"NumpadEqual", {0x59, false}},
    {"NumpadComma", {0x7E, false}},
    // extended keys
    {"ControlRight", {0x1D, true}},
    {"AltRight", {0x38, true}},
    {"NumpadEnter", {0x1C, true}},
    {"NumpadDivide", {0x35, true}},
    {"PrintScreen", {0x37, true}},
    {"Home", {0x47, true}}, {"ArrowUp", {0x48, true}}, {"PageUp", {0x49, true}},
    {"ArrowLeft", {0x4B, true}},
    {"ArrowRight", {0x4D, true}},
    {"End", {0x4F, true}}, {"ArrowDown", {0x50, true}}, {"PageDown", {0x51, true}}, {"Insert", {0x52, true}},
    {"Delete", {0x53, true}},
    {"MetaLeft", {0x5B, true}}, {"MetaRight", {0x5C, true}}, {"ContextMenu", {0x5D, true}},
    {"AudioVolumeMute", {0x20, true}},
    {"AudioVolumeDown", {0x2E, true}},
    {"AudioVolumeUp", {0x30, true}},
    {"MediaPlayPause", {0x22, true}},
    {"MediaStop", {0x24, true}},
    {"MediaTrackPrevious", {0x10, true}},
    {"MediaTrackNext", {0x19, true}},
}};

const std::unordered_map<std::string_view, Scan>& index() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, Scan>();
    for (const KeyRow& r : kRows) out->emplace(r.Name, r.Key);  // first row of a name wins
    return out;
  }();
  return *m;
}

}  // namespace

std::span<const KeyRow> KeyTable() { return kRows; }

std::optional<Scan> LookupScan(std::string_view code) {
  const auto& m = index();
  auto it = m.find(code);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

bool IsNumpadKey(std::string_view code) {
  static constexpr std::array<std::string_view, 11> kNumpad = {
      "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5",
      "Numpad6", "Numpad7", "Numpad8", "Numpad9", "NumpadDecimal"};
  return std::find(kNumpad.begin(), kNumpad.end(), code) != kNumpad.end();
}

int LinuxKeyFromScan(Scan s) {
  if (!s.Ext) {
    // The kernel numbers the keys of the original PC keyboard by their set-1
    // scan codes (KEY_ESC 1 ... KEY_F12 88); later keys got codes of their own.
    if (s.Code >= 0x01 && s.Code <= 0x58 && s.Code != 0x54 && s.Code != 0x55) return s.Code;
    switch (s.Code) {
      case 0x59: return 117;  // KEY_KPEQUAL
      case 0x70: return 93;   // KEY_KATAKANAHIRAGANA
      case 0x73: return 89;   // KEY_RO
      case 0x79: return 92;   // KEY_HENKAN
      case 0x7B: return 94;   // KEY_MUHENKAN
      case 0x7D: return 124;  // KEY_YEN
      case 0x7E: return 121;  // KEY_KPCOMMA
      case 0x76: return 194;  // KEY_F24
      default: break;
    }
    if (s.Code >= 0x64 && s.Code <= 0x6E) return 183 + (s.Code - 0x64);  // KEY_F13..KEY_F23
    return 0;
  }
  switch (s.Code) {
    case 0x1D: return 97;   // KEY_RIGHTCTRL
    case 0x38: return 100;  // KEY_RIGHTALT
    case 0x1C: return 96;   // KEY_KPENTER
    case 0x35: return 98;   // KEY_KPSLASH
    case 0x37: return 99;   // KEY_SYSRQ (Print Screen)
    case 0x47: return 102;  // KEY_HOME
    case 0x48: return 103;  // KEY_UP
    case 0x49: return 104;  // KEY_PAGEUP
    case 0x4B: return 105;  // KEY_LEFT
    case 0x4D: return 106;  // KEY_RIGHT
    case 0x4F: return 107;  // KEY_END
    case 0x50: return 108;  // KEY_DOWN
    case 0x51: return 109;  // KEY_PAGEDOWN
    case 0x52: return 110;  // KEY_INSERT
    case 0x53: return 111;  // KEY_DELETE
    case 0x5B: return 125;  // KEY_LEFTMETA
    case 0x5C: return 126;  // KEY_RIGHTMETA
    case 0x5D: return 127;  // KEY_COMPOSE (context menu)
    case 0x20: return 113;  // KEY_MUTE
    case 0x2E: return 114;  // KEY_VOLUMEDOWN
    case 0x30: return 115;  // KEY_VOLUMEUP
    case 0x22: return 164;  // KEY_PLAYPAUSE
    case 0x24: return 166;  // KEY_STOPCD
    case 0x10: return 165;  // KEY_PREVIOUSSONG
    case 0x19: return 163;  // KEY_NEXTSONG
    default: return 0;
  }
}

int LinuxKeyForCode(std::string_view code) {
  if (code == "Pause") return kLinuxKeyPause;
  auto s = LookupScan(code);
  return s ? LinuxKeyFromScan(*s) : 0;
}

}  // namespace orv::input
