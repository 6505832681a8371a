// The portable half of the browser collector: the target list, the page
// script and its answer, the safety rule for debugger addresses and the
// placement of page rectangles on the desktop.
#include "internal/uielem/cdp.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "internal/base/json.h"

namespace orv::uielem {
namespace {

constexpr JsonLimits kTargetLimits{kMaxCdpJsonDepth, kMaxTargetListBytes};
constexpr JsonLimits kEvalLimits{kMaxCdpJsonDepth, kMaxEvalReplyBytes};

std::string Text(const Json& o, std::string_view key) { return GetString(o, key).value_or(""); }
double Number(const Json& o, std::string_view key) {
  double v = GetNumber(o, key).value_or(0);
  return std::isfinite(v) ? v : 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Truncation toward zero into an int; none when out of range.
std::optional<int> ToInt(double v) {
  if (!std::isfinite(v) || v <= static_cast<double>(std::numeric_limits<int>::min()) - 1 ||
      v >= static_cast<double>(std::numeric_limits<int>::max()) + 1)
    return std::nullopt;
  return static_cast<int>(v);
}

// The collector script. Runs inside the page; returns the PageInfo JSON text.
constexpr std::string_view kScript = R"JS((() => {
  const sel = 'a,button,input,select,textarea,summary,label,option,[role],[onclick],[contenteditable=""],' +
      '[contenteditable="true"],h1,h2,h3,li,td,th';
  const vw = window.innerWidth, vh = window.innerHeight;
  const clean = (s) => (s == null ? '' : String(s)).replace(/\s+/g, ' ').trim().slice(0, 120);
  const out = [];
  const seen = new Set();
  const active = document.activeElement;
  for (const el of document.querySelectorAll(sel)) {
    if (out.length >= 600) break;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0) || !(r.height > 0)) continue;
    if (r.right <= 0 || r.bottom <= 0 || r.left >= vw || r.top >= vh) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || cs.display === 'none' || Number(cs.opacity) === 0) continue;
    let name = '';
    for (const c of [el.getAttribute('aria-label'), el.getAttribute('title'),
                     typeof el.value === 'string' ? el.value : '',
                     el.getAttribute('placeholder'), el.innerText, el.textContent]) {
      name = clean(c);
      if (name) break;
    }
    if (!name) continue;
    const key = name + '\u0000' + Math.round(r.left) + ',' + Math.round(r.top);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({name, role: (el.getAttribute('role') || el.tagName).toLowerCase(),
              x: r.left, y: r.top, w: r.width, h: r.height,
              enabled: !el.disabled, focus: el === active});
  }
  return JSON.stringify({vw, vh, dpr: window.devicePixelRatio, sx: window.screenX, sy: window.screenY,
                         ow: window.outerWidth, oh: window.outerHeight, title: document.title, els: out});
})())JS";

}  // namespace

Result<std::vector<CdpTarget>> ParseTargets(std::string_view body) {
  auto j = ParseJson(body, kTargetLimits);
  if (!j) return std::unexpected(j.error().wrap("target list"));
  if (!j->is_array()) return std::unexpected(Error("target list: not a list"));
  std::vector<CdpTarget> out;
  for (const auto& t : *j) {
    if (!t.is_object()) continue;
    out.push_back({Text(t, "type"), Text(t, "title"), Text(t, "url"), Text(t, "webSocketDebuggerUrl")});
  }
  return out;
}

std::vector<CdpTarget> PagesToEvaluate(const std::vector<CdpTarget>& targets) {
  std::vector<CdpTarget> out;
  for (const auto& t : targets) {
    if (t.Type != "page" || t.WebSocketDebuggerURL.empty() || t.URL.starts_with("devtools://")) continue;
    if (out.size() == static_cast<size_t>(kMaxPagesPerPort)) break;
    out.push_back(t);
  }
  return out;
}

Result<std::string> LocalDebuggerURL(std::string_view announced, int port) {
  auto refuse = [&] {
    return std::unexpected(Errorf("debugger address {} does not point at this port", announced.substr(0, 200)));
  };
  std::string_view s = announced;
  if (!s.starts_with("ws://")) return refuse();
  s.remove_prefix(5);
  size_t end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view("/") : s.substr(end);
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view host = authority.substr(0, colon), digits = authority.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return refuse();
  int p = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || p != port) return refuse();
  if (!rest.starts_with("/")) rest = "/";  // a bare query or fragment: the root
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse();
  return fmt::format("ws://127.0.0.1:{}{}", port, rest);
}

std::string_view CollectorScript() { return kScript; }

std::string EvaluateCommand() {
  OrderedJson cmd;
  cmd["id"] = 1;
  cmd["method"] = "Runtime.evaluate";
  cmd["params"] = {{"expression", std::string(kScript)}, {"returnByValue", true}, {"awaitPromise", false}};
  return DumpCompact(cmd);
}

Result<PageInfo> ParsePageInfo(std::string_view text) {
  auto j = ParseJson(text, kEvalLimits);
  if (!j) return std::unexpected(j.error().wrap("page info"));
  if (!j->is_object()) return std::unexpected(Error("page info: not an object"));
  PageInfo p{Number(*j, "vw"), Number(*j, "vh"), Number(*j, "dpr"), Number(*j, "sx"),
             Number(*j, "sy"), Number(*j, "ow"), Number(*j, "oh"), Text(*j, "title"), {}};
  if (const Json* els = FindKeyFold(*j, "els"); els && els->is_array()) {
    for (const auto& e : *els) {
      if (p.Els.size() == static_cast<size_t>(kMaxPageElements)) break;
      if (!e.is_object()) continue;
      p.Els.push_back({Text(e, "name"), Text(e, "role"), Number(e, "x"), Number(e, "y"), Number(e, "w"),
                       Number(e, "h"), GetBool(e, "enabled").value_or(false), GetBool(e, "focus").value_or(false)});
    }
  }
  return p;
}

Result<std::optional<PageInfo>> ParseEvalMessage(std::string_view text) {
  auto j = ParseJson(text, kEvalLimits);
  if (!j) return std::unexpected(j.error().wrap("page reply"));
  if (!j->is_object() || GetInt(*j, "id") != 1) return std::nullopt;
  const Json* res = FindKeyFold(*j, "result");
  if (!res || !res->is_object()) {
    if (FindKeyFold(*j, "error")) return std::unexpected(Error("ページの中で評価に失敗しました"));
    return std::unexpected(Error("page reply: no result"));
  }
  if (FindKeyFold(*res, "exceptionDetails")) return std::unexpected(Error("ページの中で評価に失敗しました"));
  const Json* inner = FindKeyFold(*res, "result");
  auto value = inner && inner->is_object() ? GetString(*inner, "value") : std::nullopt;
  if (!value) return std::unexpected(Error("page reply: no text value"));
  auto page = ParsePageInfo(*value);
  if (!page) return std::unexpected(page.error());
  return std::optional<PageInfo>(std::move(*page));
}

std::vector<Element> PlacePage(const PageInfo& page, const std::vector<Element>& os) {
  double s = page.DPR > 0 ? page.DPR : 1;
  double ox = ((page.OW - page.VW) / 2 + page.SX) * s;
  double oy = (page.OH - page.VH + page.SY) * s;
  if (page.VW > 0 && page.VH > 0) {
    const std::string title(Trim(page.Title));
    const Element* best = nullptr;
    double best_d = 0;
    for (const auto& e : os) {
      if (e.Role != "document") continue;
      if (!title.empty() && e.Name.find(title) == std::string::npos && title.find(e.Name) == std::string::npos)
        continue;
      if (std::abs(e.W - page.VW * s) > 0.02 * page.VW * s || std::abs(e.H - page.VH * s) > 0.02 * page.VH * s)
        continue;
      double d = std::abs(e.X - ox) + std::abs(e.Y - oy);
      if (d > 40) continue;
      if (!best || d < best_d) best = &e, best_d = d;
    }
    if (best) {
      ox = best->X;
      oy = best->Y;
      s = best->W / page.VW;
    }
  }
  std::vector<Element> out;
  out.reserve(page.Els.size());
  for (const auto& c : page.Els) {
    auto x = ToInt(c.X * s + ox), y = ToInt(c.Y * s + oy), w = ToInt(c.W * s), h = ToInt(c.H * s);
    if (!x || !y || !w || !h) continue;
    out.push_back({c.Name, c.Role, "", *x, *y, *w, *h, c.Enabled, c.Focus, "cdp"});
  }
  return out;
}

std::string NoPortMessage(const std::vector<int>& ports) {
  return fmt::format(
      "デバッグ口が開いていません([{}] を見ました)。ブラウザを --remote-debugging-port=9222 付きで起動すると中身まで指せます",
      fmt::join(ports, " "));
}

}  // namespace orv::uielem
