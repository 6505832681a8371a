// The browser collector: the pages of browsers that offer the DevTools
// protocol on a local debugging port. The target list comes from
// "/json/list"; each page is asked, over its WebSocket, to run a small
// collector script (Runtime.evaluate) that returns the page's candidates with
// their viewport rectangles; these are placed on the desktop through the
// browser's document element found among the accessibility elements.
//
// Everything a debugging port says is untrusted (any local process may listen
// there): answers are size- and depth-limited, and a page's WebSocket address
// is used only when it points back at the same port on the loopback
// interface.
//
// Threads: every function may run on any thread; CollectCDP blocks for at
// most 400 ms per closed port and 3 s per target list and per page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/uielem/uielem.h"

namespace orv::uielem {

// Bounds on what a debugging port may send.
inline constexpr size_t kMaxTargetListBytes = 1 << 20;
inline constexpr size_t kMaxEvalReplyBytes = 4 << 20;
inline constexpr size_t kMaxCdpJsonDepth = 16;
inline constexpr int kMaxPagesPerPort = 6;
inline constexpr int kMaxPageElements = 600;

// One entry of a browser's target list.
struct CdpTarget {
  std::string Type;
  std::string Title;
  std::string URL;
  std::string WebSocketDebuggerURL;
};

// One element as the collector script reports it (CSS pixels, viewport).
struct CdpElem {
  std::string Name;
  std::string Role;
  double X = 0, Y = 0, W = 0, H = 0;
  bool Enabled = false;
  bool Focus = false;
};

// What the collector script returns for one page.
struct PageInfo {
  double VW = 0, VH = 0;  // viewport, CSS pixels
  double DPR = 0;         // device pixel ratio
  double SX = 0, SY = 0;  // window position on the screen
  double OW = 0, OH = 0;  // outer window size
  std::string Title;
  std::vector<CdpElem> Els;
};

// The target list ("/json/list" body). Entries that are not objects are
// skipped; a body that is not a list fails.
Result<std::vector<CdpTarget>> ParseTargets(std::string_view body);

// The pages to evaluate, in order: type "page", a debugger address, a URL
// not under "devtools://"; at most kMaxPagesPerPort.
std::vector<CdpTarget> PagesToEvaluate(const std::vector<CdpTarget>& targets);

// The address to dial for a page's debugger address announced on `port`:
// "ws://127.0.0.1:<port><path>" when the address is ws:// on 127.0.0.1 or
// localhost at that same port; an error otherwise.
Result<std::string> LocalDebuggerURL(std::string_view announced, int port);

// The command that runs the collector script in a page.
std::string EvaluateCommand();
// The collector script (returns the PageInfo JSON text).
std::string_view CollectorScript();

// One message read from the page's WebSocket: nullopt for events and other
// replies than id 1; the page's PageInfo for the reply; an error when the
// reply reports an exception or its value is not a PageInfo.
Result<std::optional<PageInfo>> ParseEvalMessage(std::string_view text);
// A PageInfo JSON text (the script's result value). At most kMaxPageElements
// elements are kept.
Result<PageInfo> ParsePageInfo(std::string_view text);

// Places the page's elements on the desktop (Src "cdp"), anchored on the
// browser's document among `os` when one matches, else on an estimate.
std::vector<Element> PlacePage(const PageInfo& page, const std::vector<Element>& os);

// The note when no port answered: the ports as "[9222 9223 9229]".
std::string NoPortMessage(const std::vector<int>& ports);

// The browser collector over the ports of `q` (kDefaultPorts when empty).
Result<std::vector<Element>> CollectCDP(const Query& q, const std::vector<Element>& os);

}  // namespace orv::uielem
