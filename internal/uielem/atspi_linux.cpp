// The accessibility tree of a Linux desktop: AT-SPI2 over the accessibility
// bus (libatspi). The foreground window is the frame, window or dialog of any
// application whose state set says ACTIVE; without one, or for a whole-desktop
// query, the walk starts at the desktop itself. The walk is in tree order
// (the element itself, then its descendants), passes through layout-only
// nodes without reporting them, and skips the subtrees that are not showing.
//
// One D-Bus round trip per property would cost milliseconds per element, so
// each application's tree (names, roles, states, structure) is read in one
// call from its cache object, and the rectangles of the elements visited are
// asked for all at once and their answers collected afterwards. Both go over
// the application's own connection that libatspi holds: a direct one to the
// application when it offers one (its bus address, most toolkits do), which
// spares the accessibility bus daemon relaying every message both ways.
// Applications without a cache are walked property by property.
#include <chrono>
#include <memory>
#include <mutex>

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <map>
#include <optional>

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
  Walk(int64_t limit, Rect root, Rect screen)
      : limit_(limit), root_(root), screen_(screen),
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
    VisitChildren(a, depth);
  }

  // The children of `a` (already visited itself) and what is below them.
  void VisitChildren(AtspiAccessible* a, int depth) {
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
  int64_t visited() const { return visited_; }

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


// ---- the fast path: one cache read per application, batched rectangles ----

constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

struct MsgUnref {
  void operator()(DBusMessage* m) const {
    if (m) dbus_message_unref(m);
  }
};
using Msg = std::unique_ptr<DBusMessage, MsgUnref>;
struct PendingUnref {
  void operator()(DBusPendingCall* p) const {
    if (p) dbus_pending_call_unref(p);
  }
};
using Pending = std::unique_ptr<DBusPendingCall, PendingUnref>;

struct Node {
  std::string path;
  std::string parent;
  int index = 0;
  int child_count = 0;
  std::string name;
  uint32_t role = 0;
  uint32_t states[2] = {0, 0};
  bool component = false;
  bool Has(AtspiStateType s) const {
    const unsigned n = static_cast<unsigned>(s);
    return n < 64 && (states[n / 32] >> (n % 32)) & 1u;
  }
};

struct ConnUnref {
  void operator()(DBusConnection* c) const {
    if (c) dbus_connection_unref(c);
  }
};
using Conn = std::unique_ptr<DBusConnection, ConnUnref>;

struct Tree {
  Conn conn;  // the connection to the application (a reference of our own)
  std::string bus;
  std::map<std::string, Node> nodes;
  std::map<std::string, std::vector<const Node*>> children;  // by parent path, in index order
};

const char* IterString(DBusMessageIter* it) {
  const char* v = "";
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_STRING || dbus_message_iter_get_arg_type(it) == DBUS_TYPE_OBJECT_PATH)
    dbus_message_iter_get_basic(it, &v);
  return v;
}

// The path of an (so) reference.
std::string RefPath(DBusMessageIter* it) {
  DBusMessageIter r;
  dbus_message_iter_recurse(it, &r);
  dbus_message_iter_next(&r);
  return IterString(&r);
}

// The whole tree of the application on `bus`, from its cache object; none
// when the application has no cache of the form read here.
std::optional<Tree> ReadTree(DBusConnection* conn, const std::string& bus) {
  Msg call(dbus_message_new_method_call(bus.c_str(), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems"));
  if (!call) return std::nullopt;
  DBusError err;
  dbus_error_init(&err);
  Msg reply(dbus_connection_send_with_reply_and_block(conn, call.get(), 4 * kCallTimeoutMs, &err));
  if (dbus_error_is_set(&err)) dbus_error_free(&err);
  if (!reply || std::string_view(dbus_message_get_signature(reply.get())) != "a((so)(so)(so)iiassusau)")
    return std::nullopt;
  Tree t;
  t.conn.reset(dbus_connection_ref(conn));
  t.bus = bus;
  DBusMessageIter top, arr;
  dbus_message_iter_init(reply.get(), &top);
  dbus_message_iter_recurse(&top, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    DBusMessageIter f;
    dbus_message_iter_recurse(&arr, &f);
    Node n;
    n.path = RefPath(&f);
    dbus_message_iter_next(&f);  // application
    dbus_message_iter_next(&f);
    n.parent = RefPath(&f);
    dbus_message_iter_next(&f);
    dbus_int32_t index = 0, count = 0;
    dbus_message_iter_get_basic(&f, &index);
    dbus_message_iter_next(&f);
    dbus_message_iter_get_basic(&f, &count);
    dbus_message_iter_next(&f);
    n.index = index;
    n.child_count = count;
    DBusMessageIter ifaces;
    dbus_message_iter_recurse(&f, &ifaces);
    while (dbus_message_iter_get_arg_type(&ifaces) == DBUS_TYPE_STRING) {
      if (std::string_view(IterString(&ifaces)) == "org.a11y.atspi.Component") n.component = true;
      dbus_message_iter_next(&ifaces);
    }
    dbus_message_iter_next(&f);
    n.name = IterString(&f);
    dbus_message_iter_next(&f);
    dbus_uint32_t role = 0;
    dbus_message_iter_get_basic(&f, &role);
    n.role = role;
    dbus_message_iter_next(&f);  // description
    dbus_message_iter_next(&f);
    DBusMessageIter st;
    dbus_message_iter_recurse(&f, &st);
    for (int i = 0; i < 2 && dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_UINT32; ++i) {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(&st, &v);
      n.states[i] = v;
      dbus_message_iter_next(&st);
    }
    std::string path = n.path;
    t.nodes.insert_or_assign(std::move(path), std::move(n));
    dbus_message_iter_next(&arr);
  }
  for (const auto& [path, n] : t.nodes)
    if (n.parent != path) t.children[n.parent].push_back(&n);
  for (auto& [parent, kids] : t.children)
    std::stable_sort(kids.begin(), kids.end(), [](const Node* a, const Node* b) { return a->index < b->index; });
  return t;
}

std::string AtspiRoleName(uint32_t role) {
  GStr name(atspi_role_get_name(static_cast<AtspiRole>(role)));
  return name ? std::string(name.get()) : std::string();
}

// The rectangles (screen coordinates) of `paths` on `bus`: every request is
// sent first, then the answers are read; a missing answer leaves none.
std::vector<std::optional<Rect>> ReadExtents(DBusConnection* conn, const std::string& bus,
                                             const std::vector<std::string>& paths) {
  std::vector<Pending> pending;
  pending.reserve(paths.size());
  for (const auto& p : paths) {
    Msg call(dbus_message_new_method_call(bus.c_str(), p.c_str(), "org.a11y.atspi.Component", "GetExtents"));
    DBusPendingCall* pc = nullptr;
    dbus_uint32_t coords = ATSPI_COORD_TYPE_SCREEN;
    if (call && dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &coords, DBUS_TYPE_INVALID))
      dbus_connection_send_with_reply(conn, call.get(), &pc, 4 * kCallTimeoutMs);
    pending.emplace_back(pc);
  }
  dbus_connection_flush(conn);
  std::vector<std::optional<Rect>> out;
  out.reserve(paths.size());
  for (auto& pc : pending) {
    if (!pc) {
      out.emplace_back();
      continue;
    }
    dbus_pending_call_block(pc.get());
    Msg reply(dbus_pending_call_steal_reply(pc.get()));
    dbus_int32_t x = 0, y = 0, w = 0, h = 0;
    DBusMessageIter it, r;
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        std::string_view(dbus_message_get_signature(reply.get())) == "(iiii)" &&
        dbus_message_iter_init(reply.get(), &it)) {
      dbus_message_iter_recurse(&it, &r);
      dbus_message_iter_get_basic(&r, &x);
      dbus_message_iter_next(&r);
      dbus_message_iter_get_basic(&r, &y);
      dbus_message_iter_next(&r);
      dbus_message_iter_get_basic(&r, &w);
      dbus_message_iter_next(&r);
      dbus_message_iter_get_basic(&r, &h);
      out.push_back(Rect{x, y, w, h});
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// The visit of cached trees: tree order, the same rules as Walk.
class CachedWalk {
 public:
  CachedWalk(int64_t limit, Rect root, Rect screen) : limit_(limit), root_(root), screen_(screen) {}

  // Visits `start` (a path of `t`, or its root's children when empty) and
  // what is below it, then reads the rectangles of what it visited.
  void Visit(const Tree& t, const std::string& start) {
    std::vector<const Node*> picked;
    std::vector<std::string> roles;
    auto visit = [&](auto&& self, const Node& n, int depth) -> void {
      if (visited_ >= limit_ || depth > kMaxDepth) return;
      if (!n.Has(ATSPI_STATE_SHOWING)) return;
      std::string role = AtspiRoleName(n.role);
      if (!AtspiLayoutOnly(role)) {
        ++visited_;
        // A nameless element is dropped when the list is tidied, so its
        // rectangle is not asked for; a document is kept all the same, since
        // browser pages are placed on it.
        if (n.component && (!n.name.empty() || RoleForAtspi(role) == "document")) {
          picked.push_back(&n);
          roles.push_back(std::move(role));
        }
      }
      auto it = t.children.find(n.path);
      const size_t cached = it == t.children.end() ? 0 : it->second.size();
      // Children the cache does not hold (lists and tables that manage their
      // descendants announce -1) are walked one by one afterwards.
      if (n.child_count < 0 || static_cast<size_t>(n.child_count) > cached) {
        deferred_.push_back(IndexPath(t, n));
        return;
      }
      if (it == t.children.end()) return;
      for (const Node* c : it->second) self(self, *c, depth + 1);
    };
    if (start.empty()) {
      auto it = t.children.find(kRootPath);
      if (it != t.children.end())
        for (const Node* c : it->second) visit(visit, *c, 1);
    } else if (auto it = t.nodes.find(start); it != t.nodes.end()) {
      visit(visit, it->second, 0);
    }
    std::vector<std::string> paths;
    paths.reserve(picked.size());
    for (const Node* n : picked) paths.push_back(n->path);
    auto rects = ReadExtents(t.conn.get(), t.bus, paths);
    for (size_t i = 0; i < picked.size(); ++i) {
      const auto& r = rects[i];
      if (!r || r->W <= 0 || r->H <= 0) continue;
      if (root_.W > 0 && root_.H > 0 && !Within(*r, root_)) continue;
      if (!Within(*r, screen_)) continue;
      const Node& n = *picked[i];
      out_.push_back(Element{n.name, RoleForAtspi(roles[i]), "", r->X, r->Y, r->W, r->H,
                             n.Has(ATSPI_STATE_ENABLED), n.Has(ATSPI_STATE_FOCUSED), "uia"});
    }
  }

  int64_t visited() const { return visited_; }
  std::vector<Element> Take() { return std::move(out_); }
  // The nodes whose children are to be walked one by one: their child
  // indices from the application down.
  const std::vector<std::vector<int>>& deferred() const { return deferred_; }

 private:
  static std::vector<int> IndexPath(const Tree& t, const Node& n) {
    std::vector<int> path;
    const Node* at = &n;
    for (int guard = 0; at && at->path != kRootPath && guard < kMaxDepth; ++guard) {
      path.push_back(at->index);
      auto it = t.nodes.find(at->parent);
      at = it == t.nodes.end() ? nullptr : &it->second;
      if (!at && guard == 0) break;
    }
    std::reverse(path.begin(), path.end());
    return path;
  }

  int64_t limit_;
  int64_t visited_ = 0;
  Rect root_;
  Rect screen_;
  std::vector<Element> out_;
  std::vector<std::vector<int>> deferred_;
};

std::string BusName(AtspiAccessible* a) {
  const AtspiObject* o = reinterpret_cast<const AtspiObject*>(a);
  return o->app && o->app->bus_name ? std::string(o->app->bus_name) : std::string();
}

// The connection libatspi uses for the application of `a`: a direct one
// once the application has given its own address, else the accessibility
// bus `fallback`. libatspi keeps it for as long as the application lives;
// it is used here only under AtspiLock, as libatspi's own calls are.
DBusConnection* AppConnection(AtspiAccessible* a, DBusConnection* fallback) {
  const AtspiObject* o = reinterpret_cast<const AtspiObject*>(a);
  return o->app && o->app->bus ? o->app->bus : fallback;
}

bool HasState(AtspiAccessible* a, AtspiStateType s) {
  StateRef states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.get(), s);
}

// The active top-level window of the application `app`; null when none is.
Ref ActiveWindow(AtspiAccessible* app) {
  GError* err = nullptr;
  int wins = atspi_accessible_get_child_count(app, &err);
  if (err) {
    Clear(err);
    return nullptr;
  }
  for (int k = 0; k < wins; ++k) {
    Ref w(atspi_accessible_get_child_at_index(app, k, &err));
    if (err || !w) {
      Clear(err);
      continue;
    }
    if (HasState(w.get(), ATSPI_STATE_ACTIVE)) return w;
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
    DBusConnection* conn = atspi_get_a11y_bus();

    // The applications, each with its cached tree when it has one.
    std::vector<Ref> apps;
    std::vector<std::optional<Tree>> trees;
    GError* err = nullptr;
    int n = atspi_accessible_get_child_count(desktop.get(), &err);
    Clear(err);
    for (int i = 0; i < n; ++i) {
      Ref app(atspi_accessible_get_child_at_index(desktop.get(), i, &err));
      if (err || !app) {
        Clear(err);
        continue;
      }
      trees.push_back(conn ? ReadTree(AppConnection(app.get(), conn), BusName(app.get())) : std::nullopt);
      apps.push_back(std::move(app));
    }

    // The foreground window: the active top-level window of any application.
    int fg = -1;
    std::string fg_path;
    Ref fg_ref;
    for (size_t i = 0; !q.All && fg < 0 && i < apps.size(); ++i) {
      if (trees[i]) {
        auto it = trees[i]->children.find(kRootPath);
        if (it == trees[i]->children.end()) continue;
        for (const Node* w : it->second)
          if (w->Has(ATSPI_STATE_ACTIVE)) {
            fg = static_cast<int>(i);
            fg_path = w->path;
            break;
          }
      } else if (Ref w = ActiveWindow(apps[i].get())) {
        fg = static_cast<int>(i);
        fg_ref = std::move(w);
      }
    }
    Rect root_rect;
    if (fg >= 0 && fg_ref) {
      if (auto r = Extents(fg_ref.get())) root_rect = *r;
    } else if (fg >= 0) {
      if (auto r = ReadExtents(trees[fg]->conn.get(), trees[fg]->bus, {fg_path}); !r.empty() && r[0]) root_rect = *r[0];
    }

    const int64_t limit = 3 * static_cast<int64_t>(Limit(q));
    std::vector<Element> out;
    int64_t visited = 0;
    for (size_t i = 0; i < apps.size() && visited < limit; ++i) {
      if (fg >= 0 && static_cast<int>(i) != fg) continue;
      std::vector<Element> got;
      if (trees[i]) {
        CachedWalk walk(limit - visited, root_rect, screen);
        walk.Visit(*trees[i], fg >= 0 ? fg_path : std::string());
        visited += walk.visited();
        got = walk.Take();
        for (const auto& idx : walk.deferred()) {
          if (visited >= limit) break;
          Ref at(static_cast<AtspiAccessible*>(g_object_ref(apps[i].get())));
          for (int k : idx) {
            if (!at) break;
            Ref next(atspi_accessible_get_child_at_index(at.get(), k, &err));
            Clear(err);
            at = std::move(next);
          }
          if (!at) continue;
          Walk slow(limit - visited, root_rect, screen);
          slow.VisitChildren(at.get(), static_cast<int>(idx.size()));
          visited += slow.visited();
          auto more = slow.Take();
          got.insert(got.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
      } else {
        Walk walk(limit - visited, root_rect, screen);
        walk.Visit(fg_ref ? fg_ref.get() : apps[i].get(), 0);
        visited += walk.visited();
        got = walk.Take();
      }
      out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    }
    return out;
  }

 private:
  static inline bool inited_ = false;  // guarded by AtspiLock
};

}  // namespace

std::unique_ptr<OsCollector> NewOsCollector() { return std::make_unique<AtspiCollector>(); }

}  // namespace orv::uielem
