// The keyboard layout and language reported to viewers, decided from what the
// desktop says about itself.
#pragma once

#include <string>
#include <string_view>

namespace orv::input {

// Whether the active XKB group is a Japanese layout. `layouts` is the layout
// field of the XKB rules names ("us,jp"), `group` the active group index and
// `group_name` that group's name ("Japanese"); any of them may be empty.
bool IsJapaneseLayout(std::string_view layouts, int group, std::string_view group_name);

// A POSIX locale name as a language tag: "en_US.UTF-8" -> "en-US",
// "ja_JP.eucJP@x" -> "ja-JP"; "C", "POSIX" and empty give "".
std::string LanguageTagFromLocale(std::string_view locale);

// The user's language from LC_ALL, LC_MESSAGES and LANG (first one set).
std::string PreferredLanguageTag();

}  // namespace orv::input
