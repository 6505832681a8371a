// Turning a text into the keys that type it, independent of any keyboard
// layout: each character becomes its own key press, line breaks become Enter.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::input {

struct TextStep {
  enum Kind { kChar, kEnter, kTab };
  Kind K = kChar;
  char32_t C = 0;  // for kChar
  friend bool operator==(const TextStep&, const TextStep&) = default;
};

// Lines are split at "\n"; each line but the first is preceded by Enter, and
// one "\r" at the end of a line is dropped, so "\r\n" is one break. A "\r"
// inside a line is Enter too and a tab is Tab; other control characters are
// dropped. Bytes that are not UTF-8 become U+FFFD.
std::vector<TextStep> TextSteps(std::string_view text);

// The X keysym that stands for a character: Latin-1 characters are their own
// keysyms, all others (outside the basic plane too) are 0x01000000 + code point.
uint32_t KeysymForChar(char32_t c);

}  // namespace orv::input
