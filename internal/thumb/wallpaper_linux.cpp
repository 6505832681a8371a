// The wallpaper on X11: the root window's background picture, which desktop
// tools (feh, nitrogen, xwallpaper, hsetroot, desktop environments) publish as
// a pixmap named by the root property _XROOTPMAP_ID (or ESETROOT_PMAP_ID);
// without one, the root window's plain colour, read where no window covers it.
#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/thumb/thumb.h"
#include "internal/x11/display.h"

// Last: Xlib defines macros (Status, None, ...) that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orv::thumb {
namespace {

int maskShift(unsigned long m) {
  int s = 0;
  while (m && !(m & 1)) {
    m >>= 1;
    s++;
  }
  return s;
}
int maskBits(unsigned long m) {
  int b = 0;
  for (; m; m >>= 1) b += static_cast<int>(m & 1);
  return b;
}
uint8_t channel(unsigned long p, unsigned long mask, int shift, int bits) {
  if (!mask || bits == 0) return 0;
  unsigned long v = (p & mask) >> shift;
  unsigned long max = (1ul << bits) - 1;
  return static_cast<uint8_t>(v * 255 / max);
}

// Pixels of an XImage as R,G,B,A, with the masks of the screen's visual (an
// image of a pixmap carries none of its own).
capture::Image toImage(XImage* xi, Visual* v) {
  const unsigned long rm = xi->red_mask ? xi->red_mask : v->red_mask;
  const unsigned long gm = xi->green_mask ? xi->green_mask : v->green_mask;
  const unsigned long bm = xi->blue_mask ? xi->blue_mask : v->blue_mask;
  const int rs = maskShift(rm), gs = maskShift(gm), bs = maskShift(bm);
  const int rb = maskBits(rm), gb = maskBits(gm), bb = maskBits(bm);
  capture::Image out;
  out.Reset(xi->width, xi->height);
  for (int y = 0; y < xi->height; y++) {
    uint8_t* o = out.Row(y);
    for (int x = 0; x < xi->width; x++, o += 4) {
      unsigned long p = XGetPixel(xi, x, y);
      o[0] = channel(p, rm, rs, rb);
      o[1] = channel(p, gm, gs, gb);
      o[2] = channel(p, bm, bs, bb);
      o[3] = 255;
    }
  }
  return out;
}

struct XImageDeleter {
  void operator()(XImage* xi) const { XDestroyImage(xi); }
};

// Threading: one caller at a time (the thumbnail task); the lock keeps the
// connection's requests together under their error traps.
class X11Wallpaper final : public Wallpaper {
 public:
  Result<capture::Image> Picture() override {
    std::lock_guard lock(mu_);
    if (!conn_ || conn_->lost()) {
      conn_.reset();
      auto c = x11::Connection::Open("", "thumb");
      if (!c) return Fail(c.error());
      conn_ = std::move(*c);
    }
    if (auto p = rootPixmap()) return p;
    return plainColour();
  }

 private:
  // The published background pixmap as a picture, if there is a usable one.
  Result<capture::Image> rootPixmap() {
    Display* d = conn_->get();
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
      Atom prop = XInternAtom(d, name, True);
      if (prop == None) continue;
      x11::ErrorTrap trap(*conn_);
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, conn_->root(), prop, 0, 1, False, XA_PIXMAP, &type, &format, &n, &after, &data) !=
              Success ||
          !data) {
        continue;
      }
      Pixmap pm = None;
      if (type == XA_PIXMAP && format == 32 && n == 1) pm = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
      if (pm == None) continue;
      Window root_ret;
      int x, y;
      unsigned int w = 0, h = 0, border, depth;
      if (!XGetGeometry(d, pm, &root_ret, &x, &y, &w, &h, &border, &depth) || trap.Check() || w == 0 || h == 0) {
        continue;  // a stale id: the pixmap went with the client that made it
      }
      std::unique_ptr<XImage, XImageDeleter> xi(XGetImage(d, pm, 0, 0, w, h, AllPlanes, ZPixmap));
      if (!xi || trap.Check()) continue;
      return toImage(xi.get(), DefaultVisual(d, DefaultScreen(d)));
    }
    return Fail("no root pixmap");
  }

  // The root window's colour at a point no mapped window covers, as a
  // picture of the screen's shape.
  Result<capture::Image> plainColour() {
    Display* d = conn_->get();
    x11::ErrorTrap trap(*conn_);
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    std::vector<XRectangle> covered;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, conn_->root(), &root_ret, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; i++) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) {
          covered.push_back(XRectangle{static_cast<short>(a.x), static_cast<short>(a.y),
                                       static_cast<unsigned short>(a.width + 2 * a.border_width),
                                       static_cast<unsigned short>(a.height + 2 * a.border_width)});
        }
      }
      if (children) XFree(children);
    }
    (void)trap.Check();
    auto free_at = [&](int x, int y) {
      for (const auto& r : covered)
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return false;
      return true;
    };
    constexpr int kSteps = 32;
    for (int iy = 0; iy <= kSteps; iy++) {
      for (int ix = 0; ix <= kSteps; ix++) {
        const int x = std::min(sw - 1, ix * sw / kSteps), y = std::min(sh - 1, iy * sh / kSteps);
        if (!free_at(x, y)) continue;
        std::unique_ptr<XImage, XImageDeleter> xi(XGetImage(d, conn_->root(), x, y, 1, 1, AllPlanes, ZPixmap));
        if (!xi || trap.Check()) return Fail("no wallpaper (solid color)");
        capture::Image px = toImage(xi.get(), DefaultVisual(d, DefaultScreen(d)));
        capture::Image out;
        out.Reset(sw, sh);
        for (size_t i = 0; i < out.pix.size(); i += 4) std::copy_n(px.pix.data(), 4, out.pix.data() + i);
        return out;
      }
    }
    return Fail("no wallpaper (solid color)");
  }

  std::mutex mu_;
  std::unique_ptr<x11::Connection> conn_;
};

}  // namespace

std::unique_ptr<Wallpaper> NewSystemWallpaper() { return std::make_unique<X11Wallpaper>(); }

}  // namespace orv::thumb
