#include "internal/base/json.h"

namespace orv {

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

Result<OrderedJson> ParseOrderedJson(std::string_view text) {
  OrderedJson j = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

std::string DumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string DumpIndented(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string DumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string DumpCompact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Json* FindKeyFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  const Json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (KeyEqualsFold(i.key(), key)) found = &i.value();
  }
  return found;
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> GetString(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<long long> GetInt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::optional<double> GetNumber(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> GetBool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace orv
