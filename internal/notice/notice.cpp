#include "internal/notice/notice.h"

#include <time.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace orv::notice {

std::string display(const Viewer& v) { return v.Name.empty() ? v.ID : v.Name; }

const std::array<Hot, 4>& layout() {
  static const std::array<Hot, 4> zones{{
      {{268, 14, 338, 40}, kDisconnect, "切断"},
      {{14, 66, 90, 94}, kInputChip, "操作"},
      {{98, 66, 216, 94}, kClipChip, "クリップボード"},
      {{224, 66, 306, 94}, kFilesChip, "ファイル"},
  }};
  return zones;
}

std::optional<int> hitTest(int32_t x, int32_t y) {
  for (const Hot& h : layout()) {
    if (h.rc.Contains(x, y)) return h.kind;
  }
  return std::nullopt;
}

bool chipOn(const Perm& p, int kind) {
  switch (kind) {
    case kInputChip: return p.Input;
    case kClipChip: return p.Clip;
    case kFilesChip: return p.Files;
    default: return false;
  }
}

Perm flip(Perm p, int kind) {
  switch (kind) {
    case kInputChip: p.Input = !p.Input; break;
    case kClipChip: p.Clip = !p.Clip; break;
    case kFilesChip: p.Files = !p.Files; break;
    default: break;
  }
  return p;
}

std::vector<Viewer> ordered(const std::map<std::string, Viewer>& viewers) {
  std::vector<Viewer> out;
  out.reserve(viewers.size());
  for (const auto& [sid, v] : viewers) out.push_back(v);
  std::sort(out.begin(), out.end(), [](const Viewer& a, const Viewer& b) {
    if (a.Since != b.Since) return a.Since < b.Since;
    return a.SID < b.SID;
  });
  return out;
}

std::string barText(const std::vector<Viewer>& list, bool on) {
  if (!on || list.empty()) return {};
  std::string out = kBarPrefix;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += display(list[i]);
  }
  return out;
}

std::string meta(const Viewer& v, std::chrono::system_clock::time_point now) {
  const time_t start = std::chrono::system_clock::to_time_t(v.Since);
  struct tm local {};
  localtime_r(&start, &local);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - v.Since).count();
  std::string ago;
  if (elapsed < 60) {
    ago = "たった今";
  } else if (elapsed < 3600) {
    ago = fmt::format("{} 分", elapsed / 60);
  } else {
    ago = fmt::format("{} 時間 {} 分", elapsed / 3600, elapsed % 3600 / 60);
  }
  return fmt::format("ID {} ・ {} ・ {:02}:{:02} から({})", v.ID, v.Route.empty() ? "-" : v.Route, local.tm_hour,
                     local.tm_min, ago);
}

Point placeWindow(int n, const Rect& work, int32_t outer_width, int32_t outer_height) {
  Point p;
  p.X = work.Right - outer_width - 16;
  // 64-bit: a huge index must not overflow into a position below the top.
  const int64_t y = int64_t{work.Bottom} - int64_t{n + 1} * (outer_height + 8) - 8;
  p.Y = y < work.Top ? work.Top + (n % 6) * 28 : static_cast<int32_t>(y);
  return p;
}

void syncWindows(Windows& w, const std::vector<Viewer>& list, bool show_all) {
  std::set<std::string> wanted;
  for (const Viewer& v : list) {
    wanted.insert(v.SID);
    if (!w.Has(v.SID)) {
      const int index = static_cast<int>(w.Sids().size());
      if (!w.Create(v, index)) continue;  // tried again at the next synchronisation
    }
    w.SetTitle(v.SID, kTitlePrefix + display(v));
    if (!w.Visible(v.SID) || show_all) w.Restore(v.SID);
    w.Redraw(v.SID);
  }
  for (const std::string& sid : w.Sids()) {
    if (!wanted.contains(sid)) w.Destroy(sid);
  }
}

Notice::Notice(BackendFactory factory, Clock& clock) : clock_(clock), factory_(std::move(factory)) {}

Notice::~Notice() {
  std::unique_ptr<Backend> b;
  {
    std::lock_guard lock(mu_be_);
    closed_ = true;
    b = std::move(backend_);
  }
  // Stopped outside the lock: its thread may be inside a hook that calls
  // back in here, and finds the Notice closed.
  b.reset();
}

template <typename F>
void Notice::withBackend(bool create, F&& f) {
  std::lock_guard lock(mu_be_);
  if (closed_ || !factory_) return;
  if (backend_ && !backend_->Alive()) {
    if (!create) return;
    backend_.reset();  // its thread has ended; a new one draws everything afresh
  }
  if (!backend_) {
    if (!create) return;
    backend_ = factory_(*this);
    if (!backend_) return;
  }
  f(*backend_);
}

std::vector<Viewer> Notice::snapshotLocked() const { return ordered(viewers_); }

void Notice::SetBar(bool on) {
  std::vector<Viewer> snap;
  {
    std::lock_guard lock(mu_v_);
    bar_on_ = on;
    snap = snapshotLocked();
  }
  render(snap, on);
}

bool Notice::BarOn() const {
  std::lock_guard lock(mu_v_);
  return bar_on_;
}

void Notice::SetHooks(DisconnectHook disconnect, PermHook perm) {
  std::lock_guard lock(mu_v_);
  on_disconnect_ = std::move(disconnect);
  on_perm_ = std::move(perm);
}

void Notice::Add(Viewer v) {
  std::vector<Viewer> snap;
  bool on;
  {
    std::lock_guard lock(mu_v_);
    viewers_[v.SID] = std::move(v);
    snap = snapshotLocked();
    on = bar_on_;
  }
  render(snap, on);
  setPanel(snap);
  showPanel();
}

void Notice::Remove(const std::string& sid) {
  std::vector<Viewer> snap;
  bool on;
  {
    std::lock_guard lock(mu_v_);
    viewers_.erase(sid);
    snap = snapshotLocked();
    on = bar_on_;
  }
  render(snap, on);
  setPanel(std::move(snap));
}

void Notice::Show() {
  std::vector<Viewer> snap;
  {
    std::lock_guard lock(mu_v_);
    snap = snapshotLocked();
  }
  if (snap.empty()) return;
  setPanel(std::move(snap));
  showPanel();
}

void Notice::SetPerm(const std::string& sid, const Perm& p) {
  std::vector<Viewer> snap;
  {
    std::lock_guard lock(mu_v_);
    auto it = viewers_.find(sid);
    if (it == viewers_.end() || it->second.Perm == p) return;
    it->second.Perm = p;
    snap = snapshotLocked();
  }
  setPanel(std::move(snap));
}

void Notice::render(const std::vector<Viewer>& snap, bool on) {
  {
    std::lock_guard lock(mu_b_);
    bar_text_ = barText(snap, on);
  }
  withBackend(true, [](Backend& b) { b.RefreshBar(); });
}

void Notice::setPanel(std::vector<Viewer> list) {
  {
    std::lock_guard lock(mu_p_);
    if (list.empty() && !panel_started_) {
      panel_.clear();
      return;
    }
    panel_started_ = true;
    panel_ = std::move(list);
  }
  withBackend(true, [](Backend& b) { b.SyncPanel(false); });
}

void Notice::showPanel() {
  {
    std::lock_guard lock(mu_p_);
    panel_started_ = true;
  }
  withBackend(true, [](Backend& b) { b.SyncPanel(true); });
}

std::string Notice::BarText() const {
  std::lock_guard lock(mu_b_);
  return bar_text_;
}

std::vector<Viewer> Notice::PanelList() const {
  std::lock_guard lock(mu_p_);
  return panel_;
}

std::optional<Viewer> Notice::ViewerFor(const std::string& sid) const {
  std::lock_guard lock(mu_p_);
  for (const Viewer& v : panel_) {
    if (v.SID == sid) return v;
  }
  return std::nullopt;
}

std::vector<Viewer> Notice::Snapshot() const {
  std::lock_guard lock(mu_v_);
  return snapshotLocked();
}

void Notice::Click(const std::string& sid, int32_t x, int32_t y) {
  const auto v = ViewerFor(sid);
  if (!v) return;
  const auto kind = hitTest(x, y);
  if (!kind) return;
  if (*kind == kDisconnect) {
    DisconnectHook hook;
    {
      std::lock_guard lock(mu_v_);
      hook = on_disconnect_;
    }
    if (hook) hook(sid);
    return;
  }
  applyPerm(sid, *kind);
}

void Notice::applyPerm(const std::string& sid, int chip) {
  std::vector<Viewer> snap;
  PermHook hook;
  Perm p;
  {
    std::lock_guard lock(mu_v_);
    auto it = viewers_.find(sid);
    if (it == viewers_.end()) return;
    // Flipped from the viewer's current rights, not the windows' copy: a
    // change made elsewhere a moment ago must not be undone by this click.
    p = flip(it->second.Perm, chip);
    it->second.Perm = p;
    snap = snapshotLocked();
    hook = on_perm_;
  }
  setPanel(std::move(snap));
  if (hook) hook(sid, p.Input, p.Clip, p.Files);
}

}  // namespace orv::notice
