#include "internal/capture/xshm_linux.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "internal/capture/pixels.h"

namespace orv::capture {
namespace {

// The layout is also read again this often: monitors can change without any
// notification reaching us (a client's monitor list on some servers).
constexpr auto kLayoutRefresh = std::chrono::seconds(2);

// Does the default visual store pixels as B,G,R,X bytes?
bool BgrxVisual(Display* d) {
  Visual* v = DefaultVisual(d, DefaultScreen(d));
  return DefaultDepth(d, DefaultScreen(d)) >= 24 && v->red_mask == 0xff0000 && v->green_mask == 0xff00 &&
         v->blue_mask == 0xff && ImageByteOrder(d) == LSBFirst;
}

// One XShm image with its private segment.
class Segment {
 public:
  ~Segment() { free(); }

  // Creates the image and segment and has the server attach it. Called with
  // the source's lock held.
  Result<bool> create(x11::Conn& c, int w, int h) {
    free(&c);
    Display* d = c.dpy();
    img_ = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))),
                           ZPixmap, nullptr, &info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!img_) return Fail("capture: XShmCreateImage failed");
    if (img_->bits_per_pixel != 32) {
      free();
      return Fail("capture: XShm needs 32 bits per pixel");
    }
    size_t size = static_cast<size_t>(img_->bytes_per_line) * static_cast<size_t>(img_->height);
    // Owner-only: no other user may read the screen through the segment.
    info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      int e = errno;
      free();
      return Failf("capture: shmget: {}", std::strerror(e));
    }
    void* addr = shmat(info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      int e = errno;
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmid = -1;
      free();
      return Failf("capture: shmat: {}", std::strerror(e));
    }
    info_.shmaddr = img_->data = static_cast<char*>(addr);
    info_.readOnly = False;
    x11::ErrorTrap trap(c.conn());
    Bool ok = XShmAttach(d, &info_);
    auto err = trap.Check();  // the server has attached (or refused) once this returns
    // From here the segment disappears with the last detach, even after a crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (!ok || err) {
      free();
      return Failf("capture: XShmAttach failed: {}", err.value_or("refused"));
    }
    attached_ = &c;
    return true;
  }

  // Reads the root window at (x, y) into the segment. With the lock held.
  Result<bool> read(x11::Conn& c, int x, int y) {
    x11::ErrorTrap trap(c.conn());
    Bool ok = XShmGetImage(c.dpy(), c.root(), img_, x, y, AllPlanes);
    auto err = trap.Check();
    if (!ok || err) return Failf("capture: XShmGetImage failed: {}", err.value_or("no image"));
    return true;
  }

  // Detaches from the server when the connection is still the one that
  // attached; with the lock held.
  void free(x11::Conn* live = nullptr) {
    if (attached_ && attached_ == live && !live->broken()) {
      XShmDetach(live->dpy(), &info_);
      XSync(live->dpy(), False);
    }
    attached_ = nullptr;
    if (img_) {
      XDestroyImage(img_);  // frees the structure only; the data is the segment
      img_ = nullptr;
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    info_ = XShmSegmentInfo{};
    info_.shmid = -1;
  }

  int w() const { return img_ ? img_->width : 0; }
  int h() const { return img_ ? img_->height : 0; }
  int id() const { return info_.shmid; }
  Mapped mapped() const {
    return Mapped{reinterpret_cast<const uint8_t*>(img_->data), img_->bytes_per_line, img_->width, img_->height};
  }

 private:
  XImage* img_ = nullptr;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  x11::Conn* attached_ = nullptr;
};

}  // namespace

// The capture of one monitor.
class XShmContext final : public DupContext {
 public:
  XShmContext(XShmSource* src, int monitor, uint64_t epoch) : src_(src), monitor_(monitor), epoch_(epoch) {}

  ~XShmContext() override {
    std::lock_guard lock(src_->mu_);
    src_->live_.erase(this);
    seg_.free(epoch_ == src_->epoch_ ? src_->conn_.get() : nullptr);
  }

  Result<bool> grab(int, Mapped* out) override {
    // Damage is polled, not waited for: a static screen costs a few round
    // trips and no copy, and the caller's loop never blocks here.
    std::lock_guard lock(src_->mu_);
    x11::Conn* c = src_->conn_.get();
    if (!c || c->broken() || epoch_ != src_->epoch_) return Fail("capture: X connection lost (reopen needed)");
    src_->PollDamageLocked();
    auto l = src_->LayoutLocked();
    if (!l) return Fail(l.error());
    if (monitor_ >= static_cast<int>((*l)->monitors.size()))
      return Failf("capture: monitor {} is gone (reopen needed)", monitor_);
    // Only the part on the root window can be read.
    Rect r = x11::Intersect((*l)->monitors[static_cast<size_t>(monitor_)].screen, (*l)->root);
    if (r.Empty()) return Failf("capture: monitor {} is off the screen", monitor_);
    if (seg_.w() != r.Dx() || seg_.h() != r.Dy()) {
      auto ok = seg_.create(*c, r.Dx(), r.Dy());
      if (!ok) return Fail(ok.error());
      dirty_ = true;
    }
    if (r.min != screen_.min) dirty_ = true;
    screen_ = r;
    if (!dirty_) return false;
    dirty_ = false;
    auto ok = seg_.read(*c, r.min.x, r.min.y);
    if (!ok) {
      dirty_ = true;
      return Fail(ok.error());
    }
    *out = seg_.mapped();
    return true;
  }

  void release() override {}

  // With the source's lock held.
  void damaged(const XRectangle* rs, int n) {
    for (int i = 0; i < n && !dirty_; i++) {
      Rect d{{rs[i].x, rs[i].y}, {rs[i].x + rs[i].width, rs[i].y + rs[i].height}};
      if (!x11::Intersect(d, screen_).Empty()) dirty_ = true;
    }
  }
  int SegmentID() const { return seg_.id(); }

 private:
  friend class XShmSource;
  XShmSource* src_;
  const int monitor_;
  const uint64_t epoch_;
  Segment seg_;
  Rect screen_;        // root-window rectangle read last
  bool dirty_ = true;  // damage seen since the last read
};

Result<std::unique_ptr<XShmSource>> XShmSource::Open() {
  std::unique_ptr<XShmSource> s(new XShmSource());
  std::lock_guard lock(s->mu_);
  auto c = s->ConnLocked();
  if (!c) return Fail(c.error());
  // The server must be able to attach our segments (it cannot over TCP).
  Segment probe;
  auto ok = probe.create(**c, 16, 16);
  probe.free(*c);
  if (!ok) return Fail(ok.error());
  return s;
}

XShmSource::~XShmSource() {
  std::lock_guard lock(mu_);
  DropConnLocked();
}

void XShmSource::DropConnLocked() {
  // Contexts of this connection can no longer use it; they fail and reopen.
  live_.clear();
  if (conn_ && !conn_->broken()) {
    if (region_) XFixesDestroyRegion(conn_->dpy(), region_);
    if (damage_) XDamageDestroy(conn_->dpy(), damage_);
  }
  damage_ = region_ = 0;
  conn_.reset();
  layout_.reset();
  damaged_ = true;
  epoch_++;
}

Result<x11::Conn*> XShmSource::ConnLocked() {
  if (conn_ && !conn_->broken()) return conn_.get();
  DropConnLocked();
  auto c = x11::Conn::Open();
  if (!c) return Fail(c.error());
  Display* d = (*c)->dpy();
  int major = 0, minor = 0, ev = 0, err = 0;
  Bool pixmaps = False;
  if (!XShmQueryExtension(d) || !XShmQueryVersion(d, &major, &minor, &pixmaps))
    return Fail("capture: MIT-SHM extension missing");
  if (!XDamageQueryExtension(d, &ev, &err)) return Fail("capture: DAMAGE extension missing");
  const int damage_event = ev;
  if (!XFixesQueryExtension(d, &ev, &err) || !XFixesQueryVersion(d, &major, &minor) || major < 2)
    return Fail("capture: XFIXES 2 extension missing");
  if (!BgrxVisual(d)) return Fail("capture: the screen is not 32-bit B,G,R,X");
  x11::ErrorTrap trap((*c)->conn());
  damage_ = XDamageCreate(d, (*c)->root(), XDamageReportNonEmpty);
  region_ = XFixesCreateRegion(d, nullptr, 0);
  // Root window changes (a new screen size, and the configure notification
  // the server sends when a client changes the monitor list) and RandR's own
  // notifications tell when the layout must be read again.
  XSelectInput(d, (*c)->root(), StructureNotifyMask);
  int rr_event = -1;
  if (XRRQueryExtension(d, &ev, &err)) {
    rr_event = ev;
    XRRSelectInput(d, (*c)->root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  if (auto e = trap.Check()) {
    damage_ = region_ = 0;
    return Failf("capture: XDamageCreate failed: {}", *e);
  }
  conn_ = std::move(*c);
  damage_event_ = damage_event;
  randr_event_ = rr_event;
  damaged_ = true;
  layout_.reset();
  return conn_.get();
}

void XShmSource::DrainEventsLocked() {
  Display* d = conn_->dpy();
  // XPending reads what the server has sent without waiting for more.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == damage_event_ + XDamageNotify) {
      damaged_ = true;
    } else if (ev.type == ConfigureNotify || (randr_event_ >= 0 && ev.type >= randr_event_ && ev.type <= randr_event_ + RRNotify)) {
      layout_.reset();
      // A new layout can move a monitor's rectangle over a part of the
      // root window that changed while it lay elsewhere.
      damaged_ = true;
    }
  }
}

Result<const x11::Layout*> XShmSource::LayoutLocked() {
  DrainEventsLocked();
  const auto now = std::chrono::steady_clock::now();
  if (!layout_ || now - layout_at_ >= kLayoutRefresh) {
    auto l = conn_->layout();
    if (!l) return Fail(l.error());
    if (layout_ && (layout_->root != l->root || layout_->monitors.size() != l->monitors.size())) damaged_ = true;
    layout_ = std::move(*l);
    layout_at_ = now;
  }
  return &*layout_;
}

void XShmSource::PollDamageLocked() {
  Display* d = conn_->dpy();
  // Damage notifications only say "something changed" (the server sends
  // one when the damage region stops being empty); the region below says
  // where. Without a notification since the last fetch the region is still
  // empty, and a static screen costs no round trip at all.
  DrainEventsLocked();
  if (!damaged_) return;
  damaged_ = false;
  XDamageSubtract(d, damage_, None, region_);
  int n = 0;
  XRectangle* rs = XFixesFetchRegion(d, region_, &n);
  if (!rs) return;
  for (auto* ctx : live_) ctx->damaged(rs, n);
  XFree(rs);
}

int XShmSource::outputs() {
  std::lock_guard lock(mu_);
  auto c = ConnLocked();
  if (!c) return -1;
  auto l = LayoutLocked();
  return l ? static_cast<int>((*l)->monitors.size()) : 0;
}

std::optional<Rect> XShmSource::bounds(int monitor) {
  std::lock_guard lock(mu_);
  auto c = ConnLocked();
  if (!c) return std::nullopt;
  auto l = LayoutLocked();
  if (!l || monitor < 0 || monitor >= static_cast<int>((*l)->monitors.size())) return std::nullopt;
  return (*l)->monitors[static_cast<size_t>(monitor)].desk;
}

Result<std::unique_ptr<DupContext>> XShmSource::open(int monitor) {
  std::lock_guard lock(mu_);
  auto c = ConnLocked();
  if (!c) return Fail(c.error().wrap("capture: XShm open failed"));
  auto l = LayoutLocked();
  if (!l) return Fail(l.error());
  if (monitor < 0 || monitor >= static_cast<int>((*l)->monitors.size()))
    return Failf("capture: XShm open failed: no monitor {}", monitor);
  auto ctx = std::make_unique<XShmContext>(this, monitor, epoch_);
  live_.insert(ctx.get());
  return std::unique_ptr<DupContext>(std::move(ctx));
}

std::vector<int> XShmSource::segments() {
  std::lock_guard lock(mu_);
  std::vector<int> ids;
  for (auto* ctx : live_)
    if (ctx->SegmentID() >= 0) ids.push_back(ctx->SegmentID());
  return ids;
}

Result<std::unique_ptr<CaptureBackend>> NewXShmBackend(Clock* clock) {
  auto src = XShmSource::Open();
  if (!src) return Fail(src.error());
  return std::unique_ptr<CaptureBackend>(std::make_unique<SharedBackend>(std::move(*src), clock));
}

}  // namespace orv::capture
