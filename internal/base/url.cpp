#include "internal/base/url.h"

namespace orv::url {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Replaces the first occurrence of `from` (lower-case), matched in any letter case.
std::string ReplaceFirstFold(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; pos + from.size() <= s.size(); ++pos) {
    if (StartsWithFold(std::string_view(s).substr(pos), from)) {
      s.replace(pos, from.size(), to);
      break;
    }
  }
  return s;
}

}  // namespace

std::string WebSocketBase(std::string_view server) {
  return ReplaceFirstFold(ReplaceFirstFold(std::string(server), "https://", "wss://"), "http://", "ws://");
}

bool HasHttpScheme(std::string_view address) {
  return StartsWithFold(address, "http://") || StartsWithFold(address, "https://");
}

std::string WithoutQuery(std::string_view address) {
  return std::string(address.substr(0, address.find_first_of("?#")));
}

}  // namespace orv::url
