#include "internal/input/layout.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace orv::input {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool IsJapaneseLayout(std::string_view layouts, int group, std::string_view group_name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t comma = layouts.find(',', start);
    parts.push_back(layouts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string_view layout = (group >= 0 && static_cast<size_t>(group) < parts.size()) ? parts[group] : parts[0];
  layout = trim(layout.substr(0, layout.find('(')));  // "jp(kana)" -> "jp"
  if (!layout.empty()) return lower(layout) == "jp";
  return lower(group_name).find("japan") != std::string::npos;
}

std::string LanguageTagFromLocale(std::string_view locale) {
  locale = trim(locale);
  locale = locale.substr(0, locale.find_first_of(".@"));
  locale = trim(locale);
  if (locale.empty() || locale == "C" || locale == "POSIX") return "";
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::string PreferredLanguageTag() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return LanguageTagFromLocale(v);
  }
  return "";
}

}  // namespace orv::input
