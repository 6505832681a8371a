#include "internal/signaling/envelope.h"

#include <map>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace orv::signaling {
namespace {

std::string Quote(const std::string& s) { return DumpCompact(Json(s)); }

}  // namespace

std::string EncodeSigMsg(const SigMsg& m) {
  std::string out = "{\"type\":" + Quote(m.Type);
  auto add = [&](const char* key, const std::string& v) {
    if (!v.empty()) out += fmt::format(",\"{}\":{}", key, Quote(v));
  };
  add("from", m.From);
  add("to", m.To);
  add("sid", m.SID);
  if (!m.Payload.empty()) out += ",\"payload\":" + m.Payload;
  add("id", m.ID);
  add("error", m.Error);
  add("from_ip", m.FromIP);
  out += "}";
  return out;
}

Result<SigMsg> DecodeSigMsg(std::string_view text) {
  auto members = ObjectMembers(text, JsonLimits{kMaxJsonDepth, kMaxSignalingMessage});
  if (!members) return Fail(members.error());
  // Later duplicates win, as they would in a parsed object.
  std::map<std::string, std::string_view> raw;
  for (auto& m : *members) raw.insert_or_assign(std::move(m.key), m.value);
  // The key rule of json.h (FindKeyFold): the exact key first, else the last
  // case-insensitive match in key order.
  auto find = [&raw](std::string_view key) -> const std::string_view* {
    if (auto it = raw.find(std::string(key)); it != raw.end()) return &it->second;
    const std::string_view* found = nullptr;
    for (const auto& [k, v] : raw) {
      if (KeyEqualsFold(k, key)) found = &v;
    }
    return found;
  };
  SigMsg m;
  struct Field {
    const char* key;
    std::string* dst;
  };
  for (auto [key, dst] : {Field{"type", &m.Type}, Field{"from", &m.From}, Field{"to", &m.To}, Field{"sid", &m.SID},
                          Field{"id", &m.ID}, Field{"error", &m.Error}, Field{"from_ip", &m.FromIP}}) {
    const std::string_view* v = find(key);
    if (!v) continue;
    auto value = ParseJson(*v);
    if (!value) return Fail(value.error());
    if (value->is_null()) continue;
    if (!value->is_string()) return Failf("json: cannot decode {} into a text", key);
    *dst = value->get<std::string>();
  }
  if (const std::string_view* p = find("payload")) m.Payload = std::string(*p);
  return m;
}

}  // namespace orv::signaling
