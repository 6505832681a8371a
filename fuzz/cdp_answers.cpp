// What a browser's debugging port answers: the target list, the debugger
// addresses in it and the page's evaluation reply. Parsing is bounded, an
// accepted address always dials the same loopback port, and placing a page
// never yields more elements than the page may report.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/uielem/cdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace orv::uielem;
  if (data[0] & 1) {
    auto targets = ParseTargets(text);
    if (!targets) return 0;
    auto pages = PagesToEvaluate(*targets);
    if (pages.size() > static_cast<size_t>(kMaxPagesPerPort)) abort();
    for (const auto& p : pages) {
      if (p.Type != "page" || p.URL.starts_with("devtools://")) abort();
      auto url = LocalDebuggerURL(p.WebSocketDebuggerURL, 9222);
      if (url && !url->starts_with("ws://127.0.0.1:9222/")) abort();
    }
    auto raw = LocalDebuggerURL(text, 9222);
    if (raw && !raw->starts_with("ws://127.0.0.1:9222/")) abort();
    return 0;
  }
  auto page = ParseEvalMessage(text);
  if (!page || !*page) {
    auto info = ParsePageInfo(text);
    if (!info) return 0;
    page = std::optional<PageInfo>(std::move(*info));
  }
  if ((**page).Els.size() > static_cast<size_t>(kMaxPageElements)) abort();
  const std::vector<Element> os = {{"Page", "document", "", 10, 100, 1000, 600, true, false, "uia"},
                                   {"", "document", "", 0, 0, 1, 1, true, false, "uia"}};
  auto placed = PlacePage(**page, os);
  if (placed.size() > (**page).Els.size()) abort();
  for (const auto& e : placed)
    if (e.Src != "cdp") abort();
  return 0;
}
