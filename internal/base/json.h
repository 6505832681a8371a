// JSON helpers over nlohmann-json for the rules our files and messages follow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace orv {

using Json = nlohmann::json;              // keys kept in alphabetical order
using OrderedJson = nlohmann::ordered_json;  // keys kept in insertion order

// Parses without throwing; the error names what went wrong.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// Indented by two spaces per level, no final newline, UTF-8 kept as it is.
std::string DumpIndented(const Json& j);
std::string DumpIndented(const OrderedJson& j);
// Compact single-line form for messages.
std::string DumpCompact(const Json& j);
std::string DumpCompact(const OrderedJson& j);

// ASCII case-insensitive equality of object keys.
bool KeyEqualsFold(std::string_view a, std::string_view b);

// The value under `key` in an object, matching the key's letter case first and
// otherwise ignoring it (the last case-insensitive match wins, as when later
// keys override earlier ones). Null when absent or not an object.
const Json* FindKeyFold(const Json& obj, std::string_view key);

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
