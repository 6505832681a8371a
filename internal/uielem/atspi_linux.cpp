// The accessibility tree of a Linux desktop: AT-SPI2 over the accessibility
// bus (libatspi). The foreground window is the frame, window or dialog of any
// application whose state set says ACTIVE; without one, or for a whole-desktop
// query, the walk starts at the desktop itself. The walk is in tree order
// (the element itself, then its descendants), passes through layout-only
// nodes without reporting them, and skips the subtrees that are not showing.
#include <chrono>
#include <memory>
#include <mutex>

#include <atspi/atspi.h>

#include "internal/uielem/uielem.h"
#include "internal/x11/display.h"

// Xlib last: it defines macros (Status, None) that clash with our names.
#include <X11/Xlib.h>

namespace orv::uielem {
namespace {

using namespace std::chrono_literals;

// Each D-Bus call to an application waits at most this long, so that a hung
// application costs little; the whole walk stops after kWalkBudget with what
// it has.
constexpr int kCallTimeoutMs = 500;
constexpr auto kWalkBudget = 5s;
constexpr int kMaxDepth = 128;

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using Ref = std::unique_ptr<AtspiAccessible, Unref>;
using StateRef = std::unique_ptr<AtspiStateSet, Unref>;
using ComponentRef = std::unique_ptr<AtspiComponent, Unref>;
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFree>;

void Clear(GError*& e) {
  if (e) g_error_free(e);
  e = nullptr;
}

std::string RoleName(AtspiAccessible* a) {
  GError* err = nullptr;
  AtspiRole role = atspi_accessible_get_role(a, &err);
  if (err) {
    Clear(err);
    return {};
  }
  GStr name(atspi_role_get_name(role));
  return name ? std::string(name.get()) : std::string();
}

std::optional<Rect> Extents(AtspiAccessible* a) {
  ComponentRef comp(atspi_accessible_get_component_iface(a));
  if (!comp) return std::nullopt;
  GError* err = nullptr;
  AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, &err);
  if (err || !r) {
    Clear(err);
    g_free(r);
    return std::nullopt;
  }
  Rect out{r->x, r->y, r->width, r->height};
  g_free(r);
  return out;
}

// The virtual screen: the X root window's size (none when there is no
// display).
Rect Screen() {
  auto c = x11::Connection::Open("", "uielem");
  if (!c) return {};
  ::Display* d = (*c)->get();
  return {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

class Walk {
 public:
  Walk(const Query& q, Rect root, Rect screen)
      : limit_(3 * static_cast<int64_t>(Limit(q))), root_(root), screen_(screen),
        deadline_(std::chrono::steady_clock::now() + kWalkBudget) {}

  void Visit(AtspiAccessible* a, int depth) {
    if (Done() || depth > kMaxDepth) return;
    const std::string role = RoleName(a);
    const bool container = role == "application" || role == "desktop frame";
    StateRef states(atspi_accessible_get_state_set(a));
    if (!container && (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING))) return;
    if (!container && !AtspiLayoutOnly(role)) {
      ++visited_;
      Read(a, role, states.get());
    }
    GError* err = nullptr;
    int n = atspi_accessible_get_child_count(a, &err);
    if (err) {
      Clear(err);
      return;
    }
    for (int i = 0; i < n && !Done(); ++i) {
      Ref child(atspi_accessible_get_child_at_index(a, i, &err));
      if (err) {
        Clear(err);
        continue;
      }
      if (child) Visit(child.get(), depth + 1);
    }
  }

  std::vector<Element> Take() { return std::move(out_); }

 private:
  bool Done() const { return visited_ >= limit_ || std::chrono::steady_clock::now() >= deadline_; }

  void Read(AtspiAccessible* a, const std::string& role, AtspiStateSet* states) {
    auto r = Extents(a);
    if (!r || r->W <= 0 || r->H <= 0) return;
    if (root_.W > 0 && root_.H > 0 && !Within(*r, root_)) return;
    if (!Within(*r, screen_)) return;
    Element e;
    GError* err = nullptr;
    GStr name(atspi_accessible_get_name(a, &err));
    Clear(err);
    if (name) e.Name = name.get();
    e.Role = RoleForAtspi(role);
    e.X = r->X;
    e.Y = r->Y;
    e.W = r->W;
    e.H = r->H;
    e.Enabled = states && atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
    e.Focus = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    e.Src = "uia";
    out_.push_back(std::move(e));
  }

  int64_t limit_;
  int64_t visited_ = 0;
  Rect root_;
  Rect screen_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<Element> out_;
};

bool HasState(AtspiAccessible* a, AtspiStateType s) {
  StateRef states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.get(), s);
}

// The active top-level window of any application; null when none is.
Ref ActiveWindow(AtspiAccessible* desktop) {
  GError* err = nullptr;
  int apps = atspi_accessible_get_child_count(desktop, &err);
  if (err) {
    Clear(err);
    return nullptr;
  }
  for (int i = 0; i < apps; ++i) {
    Ref app(atspi_accessible_get_child_at_index(desktop, i, &err));
    if (err || !app) {
      Clear(err);
      continue;
    }
    int wins = atspi_accessible_get_child_count(app.get(), &err);
    if (err) {
      Clear(err);
      continue;
    }
    for (int k = 0; k < wins; ++k) {
      Ref w(atspi_accessible_get_child_at_index(app.get(), k, &err));
      if (err || !w) {
        Clear(err);
        continue;
      }
      if (HasState(w.get(), ATSPI_STATE_ACTIVE)) return w;
    }
  }
  return nullptr;
}

// libatspi keeps one connection and one cache for the whole process and is
// not safe to call from several threads at once: every collector shares one
// lock.
std::mutex& AtspiLock() {
  static std::mutex mu;
  return mu;
}

// Threads: Collect from any thread; calls into libatspi are serialised by
// AtspiLock.
class AtspiCollector final : public OsCollector {
 public:
  Result<std::vector<Element>> Collect(const Query& q) override {
    const Rect screen = Screen();
    std::lock_guard lock(AtspiLock());
    if (!inited_) {
      int rc = atspi_init();
      if (rc != 0 && rc != 1) return std::unexpected(Errorf("AT-SPI を初期化できません({})", rc));
      atspi_set_timeout(kCallTimeoutMs, 4 * kCallTimeoutMs);
      inited_ = true;
    }
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return std::unexpected(Error("起点になる要素が取れません"));
    Ref root = q.All ? nullptr : ActiveWindow(desktop.get());
    Rect root_rect;
    if (root) {
      if (auto r = Extents(root.get())) root_rect = *r;
    }
    Walk walk(q, root_rect, screen);
    walk.Visit(root ? root.get() : desktop.get(), 0);
    return walk.Take();
  }

 private:
  static inline bool inited_ = false;  // guarded by AtspiLock
};

}  // namespace

std::unique_ptr<OsCollector> NewOsCollector() { return std::make_unique<AtspiCollector>(); }

}  // namespace orv::uielem
