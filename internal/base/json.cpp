#include "internal/base/json.h"


namespace orv {

namespace {

Status CheckSize(std::string_view text, const JsonLimits& limits) {
  if (limits.max_bytes > 0 && text.size() > limits.max_bytes) return Fail(Error(kJsonTooLong));
  return {};
}

Error TooDeep() { return Error(kJsonTooDeep); }

// Counts the nesting for a SAX consumer and refuses one level too many; the
// parser stops at the first refusal, so it never reads further.
class DepthGuard {
 public:
  explicit DepthGuard(size_t max) : max_(max) {}
  bool Enter() {
    if (++depth_ > max_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  void Leave() { --depth_; }
  bool too_deep() const { return too_deep_; }

 private:
  size_t max_;
  size_t depth_ = 0;
  bool too_deep_ = false;
};

// Builds the value with nlohmann's own DOM builder behind the depth guard.
template <typename J>
class LimitedDom {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  LimitedDom(J& root, size_t max_depth) : dom_(root, /*allow_exceptions=*/false), guard_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return guard_.Enter() && dom_.start_object(n); }
  bool end_object() {
    guard_.Leave();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return guard_.Enter() && dom_.start_array(n); }
  bool end_array() {
    guard_.Leave();
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }
  bool too_deep() const { return guard_.too_deep(); }

 private:
  nlohmann::detail::json_sax_dom_parser<J> dom_;
  DepthGuard guard_;
};

// Only checks: builds nothing.
class Checker {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Checker(size_t max_depth) : guard_(max_depth) {}
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool key(string_t&) { return true; }
  bool start_object(std::size_t) { return guard_.Enter(); }
  bool end_object() {
    guard_.Leave();
    return true;
  }
  bool start_array(std::size_t) { return guard_.Enter(); }
  bool end_array() {
    guard_.Leave();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
  bool too_deep() const { return guard_.too_deep(); }

 private:
  DepthGuard guard_;
};

template <typename J>
Result<J> ParseLimited(std::string_view text, const JsonLimits& limits) {
  if (auto st = CheckSize(text, limits); !st) return Fail(st.error());
  J j;
  LimitedDom<J> sax(j, limits.max_depth);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    ok = false;  // the DOM builder throws nothing when told so; this is a backstop
  }
  if (sax.too_deep()) return Fail(TooDeep());
  if (!ok) return Fail("invalid JSON");
  return j;
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

// From the opening quote to just past the closing one.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Past one value of a text already known to be well-formed.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

Result<Json> ParseJson(std::string_view text, const JsonLimits& limits) { return ParseLimited<Json>(text, limits); }

Result<OrderedJson> ParseOrderedJson(std::string_view text, const JsonLimits& limits) {
  return ParseLimited<OrderedJson>(text, limits);
}

Status CheckJson(std::string_view text, const JsonLimits& limits) {
  if (auto st = CheckSize(text, limits); !st) return st;
  Checker sax(limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (sax.too_deep()) return Fail(TooDeep());
  if (!ok) return Fail("invalid JSON");
  return {};
}

Result<std::vector<RawMember>> ObjectMembers(std::string_view text, const JsonLimits& limits) {
  if (auto st = CheckJson(text, limits); !st) return Fail(st.error());
  size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;  // the parser allows a UTF-8 byte order mark
  i = SkipWs(text, i);
  if (i >= text.size() || text[i] != '{') return Fail("JSON value is not an object");
  std::vector<RawMember> out;
  i = SkipWs(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t key_end = SkipString(text, i);
    auto key = ParseJson(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return Fail("invalid JSON");
    i = SkipWs(text, key_end);
    if (i >= text.size() || text[i] != ':') return Fail("invalid JSON");
    i = SkipWs(text, i + 1);
    size_t value_end = SkipValue(text, i);
    out.push_back(RawMember{key->get<std::string>(), text.substr(i, value_end - i)});
    i = SkipWs(text, value_end);
    if (i < text.size() && text[i] == ',') i = SkipWs(text, i + 1);
  }
  return out;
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
const Json* member(const Json& obj, std::string_view key) { return FindKeyFold(obj, key); }
}  // namespace

Result<std::string> ReadText(const Json& obj, std::string_view key) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("json: cannot decode {} into a text", key);
  return v->get<std::string>();
}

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
