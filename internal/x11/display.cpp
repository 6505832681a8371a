#include "internal/x11/display.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/base/log.h"

namespace orv::x11 {

// The connections opened here and the traps set on them, for the one
// process-wide error handler. The handler runs inside Xlib with the
// connection's lock held, so nothing here calls Xlib under `mu`.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // the handler may run until the process ends
    return *r;
  }

  void Install() {
    std::call_once(installed_, [this] {
      XInitThreads();
      // Keep a handler another part of the process put in place before us,
      // but not Xlib's own, which prints and exits.
      XErrorHandler current = XSetErrorHandler(nullptr);  // installs Xlib's default
      XErrorHandler xlib_default = XSetErrorHandler(current);
      XErrorHandler before = XSetErrorHandler(&Registry::OnError);
      previous_ = before == xlib_default ? nullptr : before;
      XIOErrorHandler current_io = XSetIOErrorHandler(nullptr);
      XIOErrorHandler xlib_default_io = XSetIOErrorHandler(current_io);
      XIOErrorHandler before_io = XSetIOErrorHandler(&Registry::OnIOError);
      previous_io_ = before_io == xlib_default_io ? nullptr : before_io;
    });
  }

  void Add(Connection* c) {
    std::lock_guard lk(mu_);
    conns_[c->get()] = Entry{c, {}};
  }
  void Remove(::Display* d) {
    std::lock_guard lk(mu_);
    conns_.erase(d);
  }
  void Push(ErrorTrap* t) {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(t->c_.get()); it != conns_.end()) it->second.traps.push_back(t);
  }
  void Pop(ErrorTrap* t) {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(t->c_.get()); it != conns_.end()) std::erase(it->second.traps, t);
  }
  std::optional<std::string> ErrorOf(const ErrorTrap* t) {
    std::lock_guard lk(mu_);
    return t->error_;
  }

 private:
  struct Entry {
    Connection* conn = nullptr;
    std::vector<ErrorTrap*> traps;  // in the order they were set
  };

  static int OnError(::Display* d, XErrorEvent* e) {
    Registry& r = Get();
    // Named before the registry lock: the text may come from Xlib's error
    // database, which Xlib loads on first use without a lock of its own, so
    // two connections' errors at once must not name them together.
    char name[256] = {0};
    {
      static std::mutex text_mu;
      std::lock_guard lk(text_mu);
      XGetErrorText(d, e->error_code, name, sizeof name - 1);
    }
    std::string text = fmt::format("{}, request {}.{}", name, static_cast<int>(e->request_code),
                                   static_cast<int>(e->minor_code));
    std::string owner;
    XErrorHandler foreign = nullptr;
    {
      std::lock_guard lk(r.mu_);
      auto it = r.conns_.find(d);
      if (it == r.conns_.end()) {
        foreign = r.previous_;
      } else {
        // The innermost trap set before the failed request.
        auto& traps = it->second.traps;
        for (auto t = traps.rbegin(); t != traps.rend(); ++t) {
          if ((*t)->first_serial_ <= e->serial) {
            if (!(*t)->error_) (*t)->error_ = text;
            return 0;
          }
        }
        owner = it->second.conn->owner_;
      }
    }
    // Another module's connection: its own handler decides (called without
    // our lock, since it may do anything).
    if (foreign) return foreign(d, e);
    if (!owner.empty()) log::Oncef("{}: X error {}", owner, text);
    return 0;
  }

  // Xlib's own I/O error handler ends the process. Ours returns, so that
  // Xlib goes on to the connection's exit hook: for our connections that
  // marks them lost; other connections keep whatever their owners set up.
  static int OnIOError(::Display* d) {
    Registry& r = Get();
    XIOErrorHandler prev = nullptr;
    {
      std::lock_guard lk(r.mu_);
      if (!r.conns_.contains(d)) prev = r.previous_io_;
    }
    return prev ? prev(d) : 0;
  }

  std::once_flag installed_;
  XErrorHandler previous_ = nullptr;
  XIOErrorHandler previous_io_ = nullptr;
  std::mutex mu_;
  std::unordered_map<::Display*, Entry> conns_;
};

Result<std::unique_ptr<Connection>> Connection::Open(std::string_view name, std::string_view owner) {
  Registry::Get().Install();
  std::string n(name);
  ::Display* d = XOpenDisplay(n.empty() ? nullptr : n.c_str());
  if (!d) return Failf("{}: cannot open X display", owner);
  std::unique_ptr<Connection> c(new Connection());
  c->dpy_ = d;
  c->root_ = DefaultRootWindow(d);
  c->owner_ = std::string(owner);
  XSetIOErrorExitHandler(d, &Connection::OnLost, c.get());
  Registry::Get().Add(c.get());
  return c;
}

void Connection::OnLost(::Display*, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (!c->lost_.exchange(true)) log::Infof("{}: X connection lost", c->owner_);
}

Connection::~Connection() {
  if (!dpy_) return;
  Registry::Get().Remove(dpy_);
  XCloseDisplay(dpy_);
}

ErrorTrap::ErrorTrap(Connection& c) : c_(c) {
  if (!c_.lost()) first_serial_ = NextRequest(c_.get());
  Registry::Get().Push(this);
}

ErrorTrap::~ErrorTrap() { Registry::Get().Pop(this); }

std::optional<std::string> ErrorTrap::Check() {
  if (c_.lost()) return std::string("connection lost");
  XSync(c_.get(), False);
  if (c_.lost()) return std::string("connection lost");
  return Registry::Get().ErrorOf(this);
}

}  // namespace orv::x11
