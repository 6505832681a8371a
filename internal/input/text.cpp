#include "internal/input/text.h"

namespace orv::input {
namespace {

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input yields U+FFFD
// and consumes one byte.
char32_t DecodeOne(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (ck & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void AppendLine(std::string_view line, std::vector<TextStep>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (size_t i = 0; i < line.size();) {
    char32_t c = DecodeOne(line, i);
    if (c == '\r') {
      out.push_back({TextStep::kEnter, 0});
    } else if (c == '\t') {
      out.push_back({TextStep::kTab, 0});
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      continue;  // no key types a control character
    } else {
      out.push_back({TextStep::kChar, c});
    }
  }
}

}  // namespace

std::vector<TextStep> TextSteps(std::string_view text) {
  std::vector<TextStep> out;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    if (!first) out.push_back({TextStep::kEnter, 0});
    first = false;
    AppendLine(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), out);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

uint32_t KeysymForChar(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<uint32_t>(c);
  return 0x01000000u + static_cast<uint32_t>(c);
}

}  // namespace orv::input
