// The bounded JSON reader: never deeper than the limit, never a crash, and
// the three entry points agree with each other.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small depth limit is reached by short inputs too.
  for (size_t depth : {size_t{4}, orv::kMaxJsonDepth}) {
    const orv::JsonLimits limits{depth, 1u << 20};
    auto parsed = orv::ParseJson(text, limits);
    auto ordered = orv::ParseOrderedJson(text, limits);
    auto checked = orv::CheckJson(text, limits);
    if (bool(parsed) != bool(checked) || bool(parsed) != bool(ordered)) abort();
    if (!parsed) {
      if (orv::Is(parsed.error(), orv::kJsonTooDeep) != orv::Is(checked.error(), orv::kJsonTooDeep)) abort();
      continue;
    }
    // Within the limit the recursive walks (dump, copy) are safe, and what
    // is written reads back.
    std::string compact = orv::DumpCompact(*parsed);
    if (!orv::ParseJson(compact, orv::JsonLimits{depth, 0})) abort();

    auto members = orv::ObjectMembers(text, limits);
    if (bool(members) != parsed->is_object()) abort();
    if (!members) continue;
    for (const auto& m : *members) {
      // Each raw value is one complete JSON value of its own...
      auto value = orv::ParseJson(m.value, limits);
      if (!value) abort();
      if (!parsed->contains(m.key)) abort();
    }
    // ...and the last occurrence of each key is what the parsed object holds.
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
      bool later = false;
      for (auto jt = members->rbegin(); jt != it; ++jt) later = later || jt->key == it->key;
      if (later) continue;
      if (*orv::ParseJson(it->value, limits) != (*parsed)[it->key]) abort();
    }
  }
  return 0;
}
