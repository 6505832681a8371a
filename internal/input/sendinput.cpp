#include "internal/input/sendinput.h"

#include <cmath>
#include <limits>

#include "internal/input/keymap.h"
#include "internal/input/text.h"

namespace orv::input {
namespace {

WinInput Vk(uint16_t vk, bool down) { return WinInput{WinInput::kKeyboard, vk, 0, down ? 0u : winflag::kKeyUp}; }

WinInput Pause(int ms) {
  WinInput p;
  p.kind = WinInput::kPause;
  p.pause_ms = ms;
  return p;
}

WinInput Mouse(uint32_t flags, int32_t data = 0) {
  WinInput m;
  m.kind = WinInput::kMouse;
  m.flags = flags;
  m.mouse_data = data;
  return m;
}

void AddUnit(std::vector<WinInput>& out, uint16_t unit) {
  out.push_back(WinInput{WinInput::kKeyboard, 0, unit, winflag::kKeyUnicode});
  out.push_back(WinInput{WinInput::kKeyboard, 0, unit, winflag::kKeyUnicode | winflag::kKeyUp});
}

}  // namespace

int32_t TruncToInt32(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

std::vector<WinInput> KeyInputs(std::string_view code, bool down, bool numlock_on) {
  if (code == "Pause") return {Vk(kVkPause, down)};
  auto scan = LookupScan(code);
  if (!scan) return {};
  std::vector<WinInput> out;
  if (down && IsNumpadKey(code) && !numlock_on) {
    out.push_back(Vk(kVkNumLock, true));
    out.push_back(Vk(kVkNumLock, false));
    out.push_back(Pause(8));
  }
  uint32_t flags = winflag::kKeyScanCode;
  if (scan->Ext) flags |= winflag::kKeyExtended;
  if (!down) flags |= winflag::kKeyUp;
  out.push_back(WinInput{WinInput::kKeyboard, 0, scan->Code, flags});
  return out;
}

std::vector<WinInput> ButtonInputs(int button, bool down) {
  switch (button) {
    case 0: return {Mouse(down ? winflag::kLeftDown : winflag::kLeftUp)};
    case 1: return {Mouse(down ? winflag::kMiddleDown : winflag::kMiddleUp)};
    case 2: return {Mouse(down ? winflag::kRightDown : winflag::kRightUp)};
    default: return {};
  }
}

std::vector<WinInput> WheelInputs(double dx, double dy) {
  std::vector<WinInput> out;
  if (dy != 0) out.push_back(Mouse(winflag::kWheel, TruncToInt32(-dy)));
  if (dx != 0) out.push_back(Mouse(winflag::kHWheel, TruncToInt32(dx)));
  return out;
}

std::vector<WinInput> TextInputs(std::string_view text) {
  std::vector<WinInput> out;
  for (const TextStep& s : TextSteps(text)) {
    switch (s.K) {
      case TextStep::kEnter:
        out.push_back(Vk(kVkEnter, true));
        out.push_back(Vk(kVkEnter, false));
        out.push_back(Pause(12));
        break;
      case TextStep::kTab:
        out.push_back(Vk(kVkTab, true));
        out.push_back(Vk(kVkTab, false));
        out.push_back(Pause(4));
        break;
      case TextStep::kChar:
        // Outside the basic plane: a surrogate pair, each unit pressed by itself.
        if (s.C >= 0x10000) {
          const char32_t v = s.C - 0x10000;
          AddUnit(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
          out.push_back(Pause(4));
          AddUnit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
          AddUnit(out, static_cast<uint16_t>(s.C));
        }
        out.push_back(Pause(4));
        break;
    }
  }
  return out;
}

}  // namespace orv::input
