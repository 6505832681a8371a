// UI element discovery: the clickable and readable parts of what is on the
// screen (buttons, links, fields, list items...), each with a name, a role and
// a rectangle in desktop pixels, so that a viewer can point at them by name.
//
// Two collectors feed one list: the operating system's accessibility tree
// (source "uia": AT-SPI2 on Linux, UI Automation on Windows), behind the
// OsCollector interface, and optionally the pages of browsers that offer the
// DevTools protocol on a local debugging port (source "cdp", cdp.h).
//
// Threads: Collect runs on the caller's thread (a session runs it on a thread
// of its own, never on the control channel's); it keeps no state between
// calls. An OsCollector may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::uielem {

// What to collect.
struct Query {
  bool All = false;            // whole desktop; false: the foreground window only
  int Max = 0;                 // at most this many elements; <= 0 means kDefaultMax
  bool CDP = false;            // also collect from browser pages
  std::vector<int> CDPPorts{};  // debugging ports to try; empty: kDefaultPorts
};

inline constexpr int kDefaultMax = 400;
inline constexpr int kDefaultPorts[] = {9222, 9223, 9229};

// One UI element. X, Y, W, H are desktop (virtual-screen) pixels.
struct Element {
  std::string Name;
  std::string Role;
  std::string Value;  // neither collector fills it
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool Enabled = false;
  bool Focus = false;
  std::string Src;  // "uia" or "cdp"
  friend bool operator==(const Element&, const Element&) = default;
};
// {"name", "role", ["value"], "x", "y", "w", "h", "enabled", ["focus"], "src"}
OrderedJson ElementJson(const Element& e);

struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What Collect found: the elements, the sources that answered ("uia",
// "cdp") and notes explaining failures.
struct Collected {
  std::vector<Element> Elements;
  std::vector<std::string> Sources;
  std::vector<std::string> Notes;
};

// The accessibility tree of the operating system.
// Threads: Collect may be called from any thread, several at once.
class OsCollector {
 public:
  virtual ~OsCollector() = default;
  // The elements of the foreground window (or of the whole desktop when
  // q.All), in tree order, at most 3 x Limit(q) visited; Src "uia".
  virtual Result<std::vector<Element>> Collect(const Query& q) = 0;
};

// The platform's collector (AT-SPI2 on Linux).
std::unique_ptr<OsCollector> NewOsCollector();

// The browser side: elements of the pages on the debugging ports, placed on
// the desktop with the help of the accessibility elements `os` (cdp.h).
using CdpCollectFn = std::function<Result<std::vector<Element>>(const Query&, const std::vector<Element>& os)>;

// Runs the collectors and tidies the result; never fails as a whole: a
// collector that fails contributes a note. `cdp` empty: CollectCDP (cdp.h).
Collected Collect(const Query& q, OsCollector& os, const CdpCollectFn& cdp = {});

// The limit of a query: Max, or kDefaultMax when Max < 1.
int Limit(const Query& q);

// Keeps elements with a positive size and a name or a value, sorts them by
// area ascending (stable), and cuts the list to `limit`.
void Tidy(std::vector<Element>& els, int limit);

// The role of a UI Automation control type; unknown ones "type<id>".
std::string RoleForControlType(int id);
// The role of an AT-SPI role name (as atspi_role_get_name gives it, e.g.
// "push button"); unknown ones "custom".
std::string RoleForAtspi(std::string_view atspi_role);
// Whether an AT-SPI role is only layout (fillers, redundant objects...):
// such nodes are walked through but not reported, as UI Automation's control
// view leaves them out.
bool AtspiLayoutOnly(std::string_view atspi_role);

// Whether r lies inside `area` widened by `margin` on every side. An area
// without width or height lets everything pass.
bool Within(const Rect& r, const Rect& area, int margin = 8);

}  // namespace orv::uielem
