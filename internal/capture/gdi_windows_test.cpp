// The GDI backend against a real (Wine) desktop: a window of known colour and
// place is found in the picture, and the grabber turns it into frames.
#include "internal/capture/gdi_windows.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/capture/capture.h"
#include "internal/capture/test_util.h"

namespace orv::capture {
namespace {

using testutil::At;
using testutil::Near;
using testutil::RGB;

const RGB kColour{200, 30, 90};
constexpr Rect kPlace{{100, 80}, {300, 200}};

// A borderless topmost window filled with kColour at kPlace, for the life of the object.
class ColourWindow {
 public:
  ColourWindow() {
    brush_ = ::CreateSolidBrush(RGB(kColour.r, kColour.g, kColour.b));
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hbrBackground = brush_;
    wc.lpszClassName = L"orv-capture-test";
    ::RegisterClassW(&wc);
    hwnd_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"capture test", WS_POPUP | WS_VISIBLE,
                              kPlace.min.x, kPlace.min.y, kPlace.Dx(), kPlace.Dy(), nullptr, nullptr, wc.hInstance,
                              nullptr);
    ::UpdateWindow(hwnd_);
  }
  ~ColourWindow() {
    if (hwnd_) ::DestroyWindow(hwnd_);
    ::UnregisterClassW(L"orv-capture-test", ::GetModuleHandleW(nullptr));
    if (brush_) ::DeleteObject(brush_);
  }
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;
  bool ok() const { return hwnd_ != nullptr; }
  // Lets the window manager map and paint the window.
  void Pump(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      MSG m;
      while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  HBRUSH brush_ = nullptr;
  HWND hwnd_ = nullptr;
};

// Waits until the window shows in a grab of monitor 0 (the desktop may take a
// moment to map it).
std::shared_ptr<const Image> GrabShowing(CaptureBackend& b, ColourWindow& w) {
  std::shared_ptr<const Image> last;
  for (int i = 0; i < 50; i++) {
    w.Pump(std::chrono::milliseconds(50));
    auto g = b.grab(1, 0, 12);
    if (!g || !g->image) continue;
    last = g->image;
    if (Near(At(*last, 200, 140), kColour, 2)) break;
  }
  return last;
}

TEST(GdiBackend, MonitorsComeFromTheSystem) {
  auto b = NewGdiBackend();
  ASSERT_GE(b->count(), 1);
  const Rect primary = b->bounds(0);
  EXPECT_EQ(primary.min, (Point{0, 0}));
  EXPECT_EQ(primary.Dx(), ::GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(primary.Dy(), ::GetSystemMetrics(SM_CYSCREEN));
  EXPECT_TRUE(b->bounds(b->count()).Empty());
  auto list = ListMonitors(*b);
  ASSERT_EQ(list.size(), static_cast<size_t>(b->count()));
  EXPECT_EQ(list[0].Name, "Display 1");
  EXPECT_TRUE(list[0].Primary);
  EXPECT_FALSE(b->grab(1, b->count(), 12));
}

TEST(GdiBackend, PictureShowsAWindowInItsPlaceAndColour) {
  auto b = NewGdiBackend();
  ColourWindow w;
  ASSERT_TRUE(w.ok());
  auto img = GrabShowing(*b, w);
  ASSERT_TRUE(img);
  const Rect bounds = b->bounds(0);
  ASSERT_EQ(img->W(), bounds.Dx());
  ASSERT_EQ(img->H(), bounds.Dy());
  // Inside the window, near each corner, and just outside it.
  for (Point p : {Point{101, 81}, Point{298, 81}, Point{101, 198}, Point{298, 198}, Point{200, 140}})
    EXPECT_TRUE(Near(At(*img, p.x, p.y), kColour, 2)) << p.x << "," << p.y;
  for (Point p : {Point{99, 140}, Point{301, 140}, Point{200, 79}, Point{200, 201}})
    EXPECT_FALSE(Near(At(*img, p.x, p.y), kColour, 2)) << p.x << "," << p.y;
  EXPECT_EQ(img->pix[3], 255);
}

TEST(GdiBackend, GrabberMakesFramesOfTheDesktop) {
  auto b = NewGdiBackend();
  ColourWindow w;
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(GrabShowing(*b, w));
  Grabber g(b.get());
  auto raw = g.GrabRaw(true, 1.0);
  ASSERT_TRUE(raw) << raw.error().text();
  ASSERT_TRUE(raw->ok);
  EXPECT_FALSE(raw->meta.BGRA);
  EXPECT_EQ(raw->meta.SrcW, b->bounds(0).Dx());
  // Nothing moved: the checksum says so, unless forced.
  auto again = g.GrabRaw(false, 1.0);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ok);
  auto still = g.grab(80, true, kPlace, 1.0);
  ASSERT_TRUE(still) << still.error().text();
  ASSERT_TRUE(still->has_value());
  EXPECT_EQ((*still)->W, kPlace.Dx());
  EXPECT_EQ((*still)->H, kPlace.Dy());
  EXPECT_EQ((*still)->Origin, kPlace.min);
  Image decoded = testutil::DecodeJPEG((*still)->JPEG);
  ASSERT_EQ(decoded.W(), kPlace.Dx());
  EXPECT_TRUE(Near(At(decoded, kPlace.Dx() / 2, kPlace.Dy() / 2), kColour, 8));
}

}  // namespace
}  // namespace orv::capture
