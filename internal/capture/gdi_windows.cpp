#include "internal/capture/gdi_windows.h"

#include <windows.h>

#include <cstring>

#include <fmt/core.h>

#include "internal/base/win_text.h"
#include "internal/capture/pixels.h"

namespace orv::capture {
namespace {

// RAII holders for the GDI objects of one grab.
class ScreenDC {
 public:
  ScreenDC() : dc_(::GetDC(nullptr)) {}
  ~ScreenDC() {
    if (dc_) ::ReleaseDC(nullptr, dc_);
  }
  ScreenDC(const ScreenDC&) = delete;
  ScreenDC& operator=(const ScreenDC&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class MemoryDC {
 public:
  explicit MemoryDC(HDC like) : dc_(::CreateCompatibleDC(like)) {}
  ~MemoryDC() {
    if (dc_) ::DeleteDC(dc_);
  }
  MemoryDC(const MemoryDC&) = delete;
  MemoryDC& operator=(const MemoryDC&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class GdiObject {
 public:
  explicit GdiObject(HGDIOBJ o) : o_(o) {}
  ~GdiObject() {
    if (o_) ::DeleteObject(o_);
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  HGDIOBJ get() const { return o_; }

 private:
  HGDIOBJ o_;
};

// Puts an object into a DC for the life of the holder, then puts the old one back.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ o) : dc_(dc), old_(::SelectObject(dc, o)) {}
  ~Selection() {
    if (old_ && old_ != HGDI_ERROR) ::SelectObject(dc_, old_);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  bool ok() const { return old_ && old_ != HGDI_ERROR; }

 private:
  HDC dc_;
  HGDIOBJ old_;
};

BOOL CALLBACK AddMonitor(HMONITOR, HDC, LPRECT r, LPARAM out) {
  reinterpret_cast<std::vector<Rect>*>(out)->push_back(Rect{{r->left, r->top}, {r->right, r->bottom}});
  return TRUE;
}

Error GdiError(const char* what) {
  return Error(std::string("screenshot: ") + what + ": " + win::ErrorText(::GetLastError()));
}

class GdiBackend final : public CaptureBackend {
 public:
  Rect bounds(int monitor) override {
    auto all = GdiMonitors();
    if (monitor < 0 || monitor >= static_cast<int>(all.size())) return Rect{};
    return all[static_cast<size_t>(monitor)];
  }
  void close() override {}
  int count() override { return static_cast<int>(GdiMonitors().size()); }
  Result<GrabResult> grab(uint64_t, int monitor, int) override {
    const Rect r = bounds(monitor);
    if (r.Empty()) return Fail(Error(fmt::format("screenshot: no display {}", monitor)));
    const int w = r.Dx(), h = r.Dy();
    ScreenDC screen;
    if (!screen.get()) return Fail(GdiError("GetDC"));
    MemoryDC mem(screen.get());
    if (!mem.get()) return Fail(GdiError("CreateCompatibleDC"));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    GdiObject dib(::CreateDIBSection(screen.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib.get() || !bits) return Fail(GdiError("CreateDIBSection"));
    {
      Selection sel(mem.get(), dib.get());
      if (!sel.ok()) return Fail(GdiError("SelectObject"));
      // CAPTUREBLT takes layered (translucent, topmost) windows along.
      if (!::BitBlt(mem.get(), 0, 0, w, h, screen.get(), r.min.x, r.min.y, SRCCOPY | CAPTUREBLT))
        return Fail(GdiError("BitBlt"));
      ::GdiFlush();
    }
    auto img = std::make_shared<Image>();
    img->Reset(w, h);
    // The section holds B,G,R,x rows of w * 4 bytes.
    SwapRB(static_cast<const uint8_t*>(bits), img->pix.data(), static_cast<size_t>(w) * static_cast<size_t>(h));
    return GrabResult{std::move(img), false, true};
  }
  void release(uint64_t) override {}
};

}  // namespace

std::vector<Rect> GdiMonitors() {
  std::vector<Rect> out;
  ::EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::unique_ptr<CaptureBackend> NewGdiBackend() { return std::make_unique<GdiBackend>(); }

}  // namespace orv::capture
