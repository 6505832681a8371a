#include "internal/capture/ximage_linux.h"

#include <algorithm>
#include <mutex>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "internal/capture/pixels.h"
#include "internal/capture/x11_linux.h"

namespace orv::capture {
namespace {

int MaskShift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    s++;
  }
  return s;
}

int MaskBits(unsigned long mask) {
  int n = 0;
  for (; mask; mask >>= 1) n += static_cast<int>(mask & 1);
  return n;
}

// One channel of a pixel value, widened to 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask, int shift, int bits) {
  if (bits <= 0) return 0;
  unsigned long v = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
  unsigned long max = (1ul << bits) - 1;
  return static_cast<uint8_t>(v * 255 / max);
}

// Writes the X image into `out` at (ox, oy) as R,G,B,A.
void convert(XImage* xi, Image& out, int ox, int oy) {
  const bool bgrx = xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst && xi->red_mask == 0xff0000 &&
                    xi->green_mask == 0xff00 && xi->blue_mask == 0xff;
  if (bgrx) {
    for (int y = 0; y < xi->height; y++)
      SwapRB(reinterpret_cast<const uint8_t*>(xi->data) + static_cast<size_t>(y) * xi->bytes_per_line,
             out.Row(oy + y) + static_cast<size_t>(ox) * 4, static_cast<size_t>(xi->width));
    return;
  }
  // Any other visual: slow but general.
  const int rs = MaskShift(xi->red_mask), gs = MaskShift(xi->green_mask), bs = MaskShift(xi->blue_mask);
  const int rb = MaskBits(xi->red_mask), gb = MaskBits(xi->green_mask), bb = MaskBits(xi->blue_mask);
  for (int y = 0; y < xi->height; y++) {
    uint8_t* o = out.Row(oy + y) + static_cast<size_t>(ox) * 4;
    for (int x = 0; x < xi->width; x++, o += 4) {
      unsigned long p = XGetPixel(xi, x, y);
      o[0] = channel(p, xi->red_mask, rs, rb);
      o[1] = channel(p, xi->green_mask, gs, gb);
      o[2] = channel(p, xi->blue_mask, bs, bb);
      o[3] = 255;
    }
  }
}

// Is the screen 32 bits per pixel, B,G,R,X in memory?
bool FastFormat(Display* d) {
  Visual* v = DefaultVisual(d, DefaultScreen(d));
  if (v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff || ImageByteOrder(d) != LSBFirst)
    return false;
  int n = 0;
  XPixmapFormatValues* f = XListPixmapFormats(d, &n);
  bool ok = false;
  for (int i = 0; f && i < n; i++)
    if (f[i].depth == DefaultDepth(d, DefaultScreen(d))) ok = f[i].bits_per_pixel == 32 && f[i].scanline_pad == 32;
  if (f) XFree(f);
  return ok;
}

class XImageBackend final : public CaptureBackend {
 public:
  Rect bounds(int monitor) override {
    std::lock_guard lock(mu_);
    auto l = LayoutLocked();
    if (!l || monitor < 0 || monitor >= static_cast<int>(l->monitors.size())) return Rect{};
    return l->monitors[static_cast<size_t>(monitor)].desk;
  }

  void close() override {
    std::lock_guard lock(mu_);
    conn_.reset();
  }

  int count() override {
    std::lock_guard lock(mu_);
    auto l = LayoutLocked();
    return l ? static_cast<int>(l->monitors.size()) : 0;
  }

  Result<GrabResult> grab(uint64_t, int monitor, int) override {
    std::unique_lock lock(mu_);
    auto l = LayoutLocked();
    if (!l) return Fail(l.error());
    if (monitor < 0 || monitor >= static_cast<int>(l->monitors.size()))
      return Failf("capture: no monitor {}", monitor);
    const Rect want = l->monitors[static_cast<size_t>(monitor)].screen;
    // Only the part on the root window can be read; the rest stays black.
    const Rect part = x11::Intersect(want, l->root);

    // A picture nobody holds any more is filled again rather than allocated:
    // fresh pages of a full-screen buffer cost more than the copy itself.
    std::shared_ptr<Image> img;
    if (spare_ && spare_.use_count() == 1 && spare_->W() == want.Dx() && spare_->H() == want.Dy()) {
      img = spare_;
    } else {
      img = std::make_shared<Image>();
      img->Reset(want.Dx(), want.Dy());
      spare_ = img;
    }
    if (part != want) {
      std::fill(img->pix.begin(), img->pix.end(), 0);
      for (size_t i = 3; i < img->pix.size(); i += 4) img->pix[i] = 255;
    }
    if (part.Empty()) return GrabResult{std::move(img), false, true};

    x11::Conn& c = *conn_;
    Display* d = c.dpy();
    const int x = part.min.x - want.min.x, y = part.min.y - want.min.y;
    if (FastFormat(d)) {
      // Straight through XCB: Xlib's XGetImage spends tens of milliseconds
      // of CPU reassembling a full-screen reply.
      xcb_connection_t* xc = XGetXCBConnection(d);
      xcb_generic_error_t* e = nullptr;
      xcb_get_image_reply_t* rep =
          xcb_get_image_reply(xc,
                              xcb_get_image(xc, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(c.root()),
                                            static_cast<int16_t>(part.min.x), static_cast<int16_t>(part.min.y),
                                            static_cast<uint16_t>(part.Dx()), static_cast<uint16_t>(part.Dy()), ~0u),
                              &e);
      if (!rep) {
        int code = e ? e->error_code : 0;
        std::free(e);
        if (c.broken() || xcb_connection_has_error(xc)) return Fail("capture: X connection lost");
        return Failf("capture: XGetImage failed: X error {}", code);
      }
      lock.unlock();  // the reply is ours now; convert without holding up other grabs
      const auto* data = xcb_get_image_data(rep);
      const size_t len = static_cast<size_t>(xcb_get_image_data_length(rep));
      const size_t pitch = static_cast<size_t>(part.Dx()) * 4;
      if (len < pitch * static_cast<size_t>(part.Dy())) {
        std::free(rep);
        return Fail("capture: XGetImage failed: short reply");
      }
      for (int row = 0; row < part.Dy(); row++)
        SwapRB(data + pitch * static_cast<size_t>(row), img->Row(y + row) + static_cast<size_t>(x) * 4,
               static_cast<size_t>(part.Dx()));
      std::free(rep);
      return GrabResult{std::move(img), false, true};
    }

    x11::ErrorTrap trap(c.conn());
    XImage* xi = XGetImage(d, c.root(), part.min.x, part.min.y, static_cast<unsigned>(part.Dx()),
                           static_cast<unsigned>(part.Dy()), AllPlanes, ZPixmap);
    auto err = trap.Check();
    if (!xi) return Failf("capture: XGetImage failed: {}", err.value_or("no image"));
    lock.unlock();
    convert(xi, *img, x, y);
    XDestroyImage(xi);
    return GrabResult{std::move(img), false, true};
  }

  void release(uint64_t) override {}

 private:
  // Opens the display on first use and again after the connection was lost.
  Result<x11::Layout> LayoutLocked() {
    if (!conn_ || conn_->broken()) {
      conn_.reset();
      auto c = x11::Conn::Open();
      if (!c) return Fail(c.error());
      conn_ = std::move(*c);
    }
    return conn_->layout();
  }

  std::mutex mu_;  // guards conn_, spare_ and every call on the connection
  std::unique_ptr<x11::Conn> conn_;
  std::shared_ptr<Image> spare_;  // the last picture, reused once its holders let go
};

}  // namespace

std::unique_ptr<CaptureBackend> NewXImageBackend() { return std::make_unique<XImageBackend>(); }

}  // namespace orv::capture
