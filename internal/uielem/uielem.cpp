#include "internal/uielem/uielem.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/core.h>

#include "internal/uielem/cdp.h"

namespace orv::uielem {
namespace {

// UI Automation control types from 50000 on, in order.
constexpr std::array<std::string_view, 41> kControlTypes = {
    "button",    "calendar",   "checkbox",   "combobox",    "edit",         "link",      "image",
    "listitem",  "list",       "menu",       "menubar",     "menuitem",     "progressbar", "radiobutton",
    "scrollbar", "slider",     "spinner",    "statusbar",   "tab",          "tabitem",   "text",
    "toolbar",   "tooltip",    "tree",       "treeitem",    "custom",       "group",     "thumb",
    "datagrid",  "dataitem",   "document",   "splitbutton", "window",       "pane",      "header",
    "headeritem", "table",     "titlebar",   "separator",   "semanticzoom", "appbar"};
constexpr int kFirstControlType = 50000;

// AT-SPI role names onto the same role names, sorted by AT-SPI name.
constexpr std::pair<std::string_view, std::string_view> kAtspiRoles[] = {
    {"alert", "window"},
    {"article", "group"},
    {"block quote", "group"},
    {"calendar", "calendar"},
    {"canvas", "image"},
    {"caption", "text"},
    {"check box", "checkbox"},
    {"check menu item", "menuitem"},
    {"color chooser", "window"},
    {"column header", "headeritem"},
    {"combo box", "combobox"},
    {"date editor", "edit"},
    {"desktop frame", "pane"},
    {"dialog", "window"},
    {"directory pane", "pane"},
    {"document email", "document"},
    {"document frame", "document"},
    {"document presentation", "document"},
    {"document spreadsheet", "document"},
    {"document text", "document"},
    {"document web", "document"},
    {"editbar", "toolbar"},
    {"entry", "edit"},
    {"file chooser", "window"},
    {"footer", "group"},
    {"form", "group"},
    {"frame", "window"},
    {"grouping", "group"},
    {"header", "header"},
    {"heading", "text"},
    {"icon", "image"},
    {"image", "image"},
    {"image map", "image"},
    {"internal frame", "pane"},
    {"label", "text"},
    {"landmark", "group"},
    {"layered pane", "pane"},
    {"link", "link"},
    {"list", "list"},
    {"list box", "list"},
    {"list item", "listitem"},
    {"menu", "menu"},
    {"menu bar", "menubar"},
    {"menu item", "menuitem"},
    {"option pane", "pane"},
    {"page tab", "tabitem"},
    {"page tab list", "tab"},
    {"panel", "pane"},
    {"paragraph", "text"},
    {"password text", "edit"},
    {"popup menu", "menu"},
    {"progress bar", "progressbar"},
    {"push button", "button"},
    {"push button menu", "splitbutton"},
    {"radio button", "radiobutton"},
    {"radio menu item", "menuitem"},
    {"root pane", "pane"},
    {"row header", "headeritem"},
    {"scroll bar", "scrollbar"},
    {"scroll pane", "pane"},
    {"section", "group"},
    {"separator", "separator"},
    {"slider", "slider"},
    {"spin button", "spinner"},
    {"split pane", "pane"},
    {"static", "text"},
    {"status bar", "statusbar"},
    {"table", "table"},
    {"table cell", "dataitem"},
    {"table column header", "headeritem"},
    {"table row", "dataitem"},
    {"table row header", "headeritem"},
    {"terminal", "document"},
    {"text", "edit"},
    {"toggle button", "button"},
    {"tool bar", "toolbar"},
    {"tool tip", "tooltip"},
    {"tree", "tree"},
    {"tree item", "treeitem"},
    {"tree table", "tree"},
    {"viewport", "pane"},
    {"window", "window"},
};

constexpr std::string_view kLayoutOnly[] = {"filler", "invalid", "redundant object", "unknown", "extended"};

}  // namespace

OrderedJson ElementJson(const Element& e) {
  OrderedJson j;
  j["name"] = e.Name;
  j["role"] = e.Role;
  SetIfNotEmpty(j, "value", e.Value);
  j["x"] = e.X;
  j["y"] = e.Y;
  j["w"] = e.W;
  j["h"] = e.H;
  j["enabled"] = e.Enabled;
  if (e.Focus) j["focus"] = true;
  j["src"] = e.Src;
  return j;
}

int Limit(const Query& q) { return q.Max < 1 ? kDefaultMax : q.Max; }

void Tidy(std::vector<Element>& els, int limit) {
  std::erase_if(els, [](const Element& e) { return e.W <= 0 || e.H <= 0 || (e.Name.empty() && e.Value.empty()); });
  std::stable_sort(els.begin(), els.end(), [](const Element& a, const Element& b) {
    return int64_t{a.W} * a.H < int64_t{b.W} * b.H;
  });
  if (limit >= 0 && els.size() > static_cast<size_t>(limit)) els.resize(static_cast<size_t>(limit));
}

std::string RoleForControlType(int id) {
  if (id >= kFirstControlType && id < kFirstControlType + static_cast<int>(kControlTypes.size()))
    return std::string(kControlTypes[static_cast<size_t>(id - kFirstControlType)]);
  return fmt::format("type{}", id);
}

std::string RoleForAtspi(std::string_view atspi_role) {
  auto it = std::lower_bound(std::begin(kAtspiRoles), std::end(kAtspiRoles), atspi_role,
                             [](const auto& p, std::string_view k) { return p.first < k; });
  if (it != std::end(kAtspiRoles) && it->first == atspi_role) return std::string(it->second);
  return "custom";
}

bool AtspiLayoutOnly(std::string_view atspi_role) {
  return std::find(std::begin(kLayoutOnly), std::end(kLayoutOnly), atspi_role) != std::end(kLayoutOnly);
}

bool Within(const Rect& r, const Rect& area, int margin) {
  if (area.W <= 0 || area.H <= 0) return true;
  const int64_t l = int64_t{area.X} - margin, t = int64_t{area.Y} - margin;
  const int64_t rr = int64_t{area.X} + area.W + margin, b = int64_t{area.Y} + area.H + margin;
  return r.X >= l && r.Y >= t && int64_t{r.X} + r.W <= rr && int64_t{r.Y} + r.H <= b;
}

Collected Collect(const Query& q, OsCollector& os, const CdpCollectFn& cdp) {
  Collected out;
  if (auto els = os.Collect(q)) {
    out.Elements = std::move(*els);
    out.Sources.push_back("uia");
  } else {
    out.Notes.push_back("OS のアクセシビリティ: " + els.error().text());
  }
  if (q.CDP) {
    auto page = cdp ? cdp(q, out.Elements) : CollectCDP(q, out.Elements);
    if (page) {
      out.Elements.insert(out.Elements.end(), std::make_move_iterator(page->begin()),
                          std::make_move_iterator(page->end()));
      out.Sources.push_back("cdp");
    } else {
      out.Notes.push_back("CDP: " + page.error().text());
    }
  }
  Tidy(out.Elements, Limit(q));
  return out;
}

}  // namespace orv::uielem
