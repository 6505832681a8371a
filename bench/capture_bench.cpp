// Capture benchmarks on a private 1920 x 1080 Xvfb showing a busy desktop-like
// picture. Run from a Release build (see bench/README.md):
//   capture_bench --benchmark_out=bench/results/capture.json
// Benchmarks that split work over threads report wall time and the CPU time
// of the whole process; the X server's own work shows in wall time only.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "internal/capture/capture.h"
#include "internal/capture/pixels.h"
#include "internal/capture/shared_backend.h"
#include "internal/capture/ximage_linux.h"
#include "internal/capture/xshm_linux.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orv::capture {
namespace {

constexpr int kW = 1920, kH = 1080;

// A fixed, busy picture: gradients, windows and text-like speckle.
Image desktopPicture() {
  Image img;
  img.Reset(kW, kH);
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      uint8_t* p = img.Row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x * 255 / kW);
      p[1] = static_cast<uint8_t>(y * 255 / kH);
      p[2] = 128;
      p[3] = 255;
    }
  std::mt19937 rng(42);
  for (int i = 0; i < 60; i++) {
    int x0 = static_cast<int>(rng() % (kW - 200)), y0 = static_cast<int>(rng() % (kH - 150));
    int w = 100 + static_cast<int>(rng() % 600), h = 80 + static_cast<int>(rng() % 400);
    uint8_t c[3] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    for (int y = y0; y < std::min(kH, y0 + h); y++)
      for (int x = x0; x < std::min(kW, x0 + w); x++) {
        uint8_t* p = img.Row(y) + x * 4;
        // Lines of "text" inside the windows.
        bool ink = (y - y0) % 18 < 12 && (y - y0) > 24 && (rng() & 3) == 0;
        p[0] = ink ? 20 : c[0];
        p[1] = ink ? 20 : c[1];
        p[2] = ink ? 20 : c[2];
      }
  }
  return img;
}

// The Xvfb with the picture on its root window, and a connection to draw on it.
struct Screen {
  testing::Xvfb xvfb{kW, kH};
  Display* d = nullptr;
  Image picture = desktopPicture();

  Screen() {
    d = XOpenDisplay(nullptr);
    if (!d) return;
    Image bgrx;
    bgrx.Reset(kW, kH);
    SwapRB(picture.pix.data(), bgrx.pix.data(), static_cast<size_t>(kW) * kH);
    XImage* xi = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(bgrx.pix.data()), kW,
                              kH, 32, kW * 4);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, xi, 0, 0, 0, 0, kW, kH);
    XFreeGC(d, gc);
    xi->data = nullptr;  // owned by bgrx
    XDestroyImage(xi);
    XSync(d, False);
  }
  ~Screen() {
    if (d) XCloseDisplay(d);
  }
  // A small change somewhere on the screen, so that there is something new
  // (never the same twice, also across the runs of one benchmark).
  int touches = 0;
  void touch() {
    int i = ++touches;
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, static_cast<unsigned long>(i * 2654435761u) & 0xffffff);
    XFillRectangle(d, DefaultRootWindow(d), gc, (i * 37) % (kW - 8), (i * 17) % (kH - 8), 8, 8);
    XFreeGC(d, gc);
    XSync(d, False);
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

// A clock that moves 10 ms per reading, so the shared backend never serves
// a picture from within its 5 ms window and every grab acquires.
class SteppingClock final : public orv::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() const override {
    std::lock_guard lock(mu_);
    return t_ += std::chrono::milliseconds(10);
  }
  bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) override { return SystemClock().SleepFor(d, stop); }

 private:
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point t_ = std::chrono::steady_clock::now();
};

std::unique_ptr<CaptureBackend> shmBackend() {
  static SteppingClock clock;
  auto src = XShmSource::Open();
  if (!src) return nullptr;
  return std::make_unique<SharedBackend>(std::move(*src), &clock);
}

void BM_Capture_XGetImage(benchmark::State& st) {
  screen();
  auto b = NewXImageBackend();
  for (int i = 0; i < 3; i++) (void)b->grab(1, 0, 12);
  for (auto _ : st) {
    auto r = b->grab(1, 0, 12);
    if (!r) {
      st.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Capture_XGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Capture_XShm(benchmark::State& st) {
  Screen& s = screen();
  auto b = shmBackend();
  if (!b) {
    st.SkipWithError("no XShm");
    return;
  }
  for (int i = 0; i < 3; i++) {  // warm-up, as for the pass below
    s.touch();
    (void)b->grab(1, 0, 12);
  }
  for (auto _ : st) {
    st.PauseTiming();
    s.touch();
    st.ResumeTiming();
    auto r = b->grab(1, 0, 12);
    if (!r || !r->image || !r->fresh) st.SkipWithError("no new picture");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Capture_XShm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nothing changed on the screen: what a static desktop costs per poll.
void BM_Capture_XShmStatic(benchmark::State& st) {
  screen();
  auto b = shmBackend();
  if (!b) {
    st.SkipWithError("no XShm");
    return;
  }
  (void)b->grab(1, 0, 12);
  for (auto _ : st) {
    auto r = b->grab(1, 0, 12);
    if (!r || r->fresh) st.SkipWithError("unexpected picture");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Capture_XShmStatic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChangeDetection_Zlib(benchmark::State& st) {
  const Image& p = screen().picture;
  for (auto _ : st) benchmark::DoNotOptimize(crc32Zlib(p.pix.data(), p.pix.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(p.pix.size()));
}
BENCHMARK(BM_ChangeDetection_Zlib)->Unit(benchmark::kMillisecond);

void BM_ChangeDetection_Libdeflate(benchmark::State& st) {
  const Image& p = screen().picture;
  for (auto _ : st) benchmark::DoNotOptimize(crc32Deflate(p.pix.data(), p.pix.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(p.pix.size()));
}
BENCHMARK(BM_ChangeDetection_Libdeflate)->Unit(benchmark::kMillisecond);

// What the grabber uses: libdeflate over row slices on all cores.
void BM_ChangeDetection_Grabber(benchmark::State& st) {
  const Image& p = screen().picture;
  for (auto _ : st) benchmark::DoNotOptimize(crc32(p.pix.data(), p.pix.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(p.pix.size()));
}
BENCHMARK(BM_ChangeDetection_Grabber)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_Scale_Half(benchmark::State& st) {
  const Image& p = screen().picture;
  Image dst;
  dst.Reset(ScaledSize(kW, 0.5), ScaledSize(kH, 0.5));
  for (auto _ : st) {
    ScaleInto(p, dst, dst.rect);
    benchmark::DoNotOptimize(dst.pix.data());
  }
}
BENCHMARK(BM_Scale_Half)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_BGRAConversion(benchmark::State& st) {
  const Image& p = screen().picture;
  Image dst;
  for (auto _ : st) {
    BgraToRGBA(p, dst);
    benchmark::DoNotOptimize(dst.pix.data());
  }
}
BENCHMARK(BM_BGRAConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_JPEG_Q60(benchmark::State& st) {
  const Image& p = screen().picture;
  tjhandle h = tjInitCompress();
  std::vector<unsigned char> buf(tjBufSize(kW, kH, TJSAMP_420));
  unsigned long size = 0;
  for (auto _ : st) {
    unsigned char* dst = buf.data();
    size = buf.size();
    if (tjCompress2(h, p.pix.data(), kW, p.stride, kH, TJPF_RGBX, &dst, &size, TJSAMP_420, 60, TJFLAG_NOREALLOC) != 0)
      st.SkipWithError("encode failed");
  }
  st.counters["jpeg_bytes"] = static_cast<double>(size);
  tjDestroy(h);
}
BENCHMARK(BM_JPEG_Q60)->Unit(benchmark::kMillisecond);

// One streaming pass: capture, detect the change, encode at quality 60.
void jpegPass(benchmark::State& st, CaptureBackend* b) {
  Screen& s = screen();
  Grabber g(b);
  g.Select("single", 0);
  // Warm up: the first passes allocate the reused buffers (and fault their
  // pages in), which a long-running stream pays once.
  for (int i = 0; i < 3; i++) {
    s.touch();
    (void)g.grab(60, false, Rect{}, 1.0);
  }
  size_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    s.touch();
    st.ResumeTiming();
    auto f = g.grab(60, false, Rect{}, 1.0);
    if (!f) {
      st.SkipWithError(f.error().text().c_str());
      break;
    }
    if (!*f) {
      st.SkipWithError("no frame");
      break;
    }
    bytes = (*f)->JPEG.size();
  }
  st.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_JPEGPass_XShm(benchmark::State& st) {
  screen();
  auto b = shmBackend();
  if (!b) {
    st.SkipWithError("no XShm");
    return;
  }
  jpegPass(st, b.get());
}
BENCHMARK(BM_JPEGPass_XShm)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_JPEGPass_XGetImage(benchmark::State& st) {
  screen();
  auto b = NewXImageBackend();
  jpegPass(st, b.get());
}
BENCHMARK(BM_JPEGPass_XGetImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace orv::capture

BENCHMARK_MAIN();
