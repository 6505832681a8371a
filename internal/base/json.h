// JSON helpers over nlohmann-json for the rules our files and messages follow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace orv {

using Json = nlohmann::json;              // keys kept in alphabetical order
using OrderedJson = nlohmann::ordered_json;  // keys kept in insertion order

// Bounds for a JSON document read from outside. The parse is linear in the
// text and fails as soon as the nesting passes `max_depth` (an object or array
// at the top is depth 1), before anything deeper is built, so no later
// recursive walk (copy, dump, compare) of the value can exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 64;
struct JsonLimits {
  size_t max_depth = kMaxJsonDepth;
  size_t max_bytes = 0;  // 0: no limit on the length of the text
};

// The errors of a text that passes a limit (anything else malformed is
// "invalid JSON").
inline const ErrorKind kJsonTooDeep{"JSON nested too deep"};
inline const ErrorKind kJsonTooLong{"JSON text too long"};

// Parses without throwing; the error names what went wrong.
Result<Json> ParseJson(std::string_view text, const JsonLimits& limits = {});
Result<OrderedJson> ParseOrderedJson(std::string_view text, const JsonLimits& limits = {});

// Checks that the text is one well-formed JSON value within the limits,
// without building it.
Status CheckJson(std::string_view text, const JsonLimits& limits = {});

// One member of a JSON object: its decoded key and its value as the raw JSON
// text it was written with (a view into the parsed text).
struct RawMember {
  std::string key;
  std::string_view value;
};
// The members of the object `text`, in document order (duplicates kept),
// after CheckJson. For an envelope whose members are passed on without being
// rebuilt. Fails when the text is not an object.
Result<std::vector<RawMember>> ObjectMembers(std::string_view text, const JsonLimits& limits = {});

// Indented by two spaces per level, no final newline, UTF-8 kept as it is.
std::string DumpIndented(const Json& j);
std::string DumpIndented(const OrderedJson& j);
// Compact single-line form for messages.
std::string DumpCompact(const Json& j);
std::string DumpCompact(const OrderedJson& j);

// ASCII case-insensitive equality of object keys.
bool KeyEqualsFold(std::string_view a, std::string_view b);

// The key rule of every member read below, for what the server sends, what
// viewers send and our own files: a member whose key is exactly `key` wins;
// otherwise a key equal to it ignoring ASCII letter case counts (of several,
// the last in key order, as when later keys override earlier ones).
//
// The value under `key` in an object by that rule. Null when absent or not an
// object.
const Json* FindKeyFold(const Json& obj, std::string_view key);

// A text member as a typed decoder reads it: absent or null is empty, a string
// is its text, anything else fails with "json: cannot decode <key> into a text".
Result<std::string> ReadText(const Json& obj, std::string_view key);

// Typed reads of a member that tolerate absence and wrong types.
std::optional<std::string> GetString(const Json& obj, std::string_view key);
std::optional<long long> GetInt(const Json& obj, std::string_view key);
std::optional<double> GetNumber(const Json& obj, std::string_view key);
std::optional<bool> GetBool(const Json& obj, std::string_view key);

// Sets `key` only when the value is not empty (for "left out when empty" keys).
template <typename J>
void SetIfNotEmpty(J& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

}  // namespace orv
