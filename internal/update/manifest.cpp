// The update manifest and version texts: pure parsing of what the server sends.
#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions

#include "internal/base/json.h"
#include "internal/update/manifest.h"

namespace orv::update {
namespace {

std::optional<std::vector<unsigned long long>> parseVersion(std::string_view v) {
  std::vector<unsigned long long> parts;
  if (v.empty() || v.size() > 64) return std::nullopt;
  while (true) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    if (part.empty() || part.size() > 18) return std::nullopt;
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool IsNewer(std::string_view offered, std::string_view running) {
  auto a = parseVersion(offered);
  auto b = parseVersion(running);
  if (!a || !b) return false;
  for (size_t i = 0; i < std::max(a->size(), b->size()); i++) {
    unsigned long long x = i < a->size() ? (*a)[i] : 0;
    unsigned long long y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

Result<Manifest> ParseManifest(std::string_view body) {
  auto j = ParseJson(body, JsonLimits{kMaxJsonDepth, kMaxManifest});
  if (!j) return Fail(j.error().wrap("update: manifest"));
  if (!j->is_object()) return Fail("update: manifest: not a JSON object");
  Manifest m;
  if (const Json* u = FindKeyFold(*j, "update")) {
    if (u->is_boolean()) {
      m.Update = u->get<bool>();
    } else if (!u->is_null()) {
      return Fail("update: manifest: \"update\" is not a boolean");
    }
  }
  struct Field {
    const char* key;
    std::string Manifest::*into;
  };
  for (const Field& f : {Field{"version", &Manifest::Version}, Field{"url", &Manifest::URL},
                         Field{"sha256", &Manifest::SHA256}, Field{"notes", &Manifest::Notes},
                         Field{"sig", &Manifest::Sig}}) {
    auto t = ReadText(*j, f.key);
    if (!t) return Fail(t.error().wrap("update: manifest"));
    m.*f.into = std::move(*t);
  }
  return m;
}

}  // namespace orv::update
