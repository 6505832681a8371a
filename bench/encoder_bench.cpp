// Encoder path on one 1920 x 1080 picture: the RGBA-to-I420 conversion (one
// thread, the parallel workers, libyuv's ARGBToI420 for comparison, and the
// plain per-block loop), OpenH264 on a small change and on a key frame, and
// one H.264 pass (conversion + encode) as the streaming loop runs it.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <array>
#include <random>
#include <vector>

#include "internal/capture/image.h"
#include "internal/encoder/h264.h"
#include "internal/encoder/yuv.h"

namespace {

using orv::capture::Image;
using orv::encoder::I420;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kBitrate = 6000 * 1000;  // the default kbps of a session
constexpr float kFps = 15;

// Something like a desktop: a gradient background and a few windows with a
// title bar and lines of dark "text" on white, drawn from a small set of
// glyphs as real text is.
Image Desktop() {
  Image img;
  img.Reset(kW, kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = img.Row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(20 + x * 60 / kW);
      p[1] = static_cast<uint8_t>(60 + y * 80 / kH);
      p[2] = static_cast<uint8_t>(120 + (x + y) * 60 / (kW + kH));
      p[3] = 255;
    }
  }
  std::mt19937 rng(42);
  constexpr int kGlyphs = 48, kGw = 6, kGh = 9;
  std::vector<std::array<bool, kGw * kGh>> glyphs(kGlyphs);
  for (auto& g : glyphs) {
    for (auto& bit : g) bit = rng() % 100 < 35;
  }
  const int windows[3][4] = {{100, 80, 900, 700}, {700, 200, 1800, 1000}, {300, 600, 1100, 1050}};
  for (const auto& w : windows) {
    for (int y = w[1]; y < w[3]; ++y) {
      for (int x = w[0]; x < w[2]; ++x) {
        uint8_t* p = img.Row(y) + 4 * x;
        const bool title = y < w[1] + 30;
        p[0] = p[1] = p[2] = title ? 200 : 255;
        if (title) p[2] = 230;
      }
    }
    for (int line = w[1] + 40; line + kGh < w[3] - 10; line += 18) {
      const int len = 20 + static_cast<int>(rng() % 80);
      for (int c = 0; c < len; ++c) {
        const int x0 = w[0] + 12 + c * 8;
        if (x0 + kGw >= w[2] - 10) break;
        const unsigned pick = rng() % (kGlyphs + 8);
        if (pick >= kGlyphs) continue;  // a space
        const auto& g = glyphs[pick];
        for (int gy = 0; gy < kGh; ++gy) {
          for (int gx = 0; gx < kGw; ++gx) {
            if (!g[gy * kGw + gx]) continue;
            uint8_t* p = img.Row(line + gy) + 4 * (x0 + gx);
            p[0] = p[1] = p[2] = 30;
          }
        }
      }
    }
  }
  return img;
}

const Image& Picture() {
  static const Image img = Desktop();
  return img;
}

// A caret-sized change that moves each picture, as when typing.
void Touch(Image& img, int i) {
  const int x = 200 + (i * 9) % 600, y = 300 + (i / 60) % 20 * 18;
  for (int r = 0; r < 14; ++r) {
    uint8_t* p = img.Row(y + r) + 4 * x;
    for (int c = 0; c < 8 * 4; ++c) p[c] = static_cast<uint8_t>(p[c] ^ 0xFF);
  }
}

void BM_I420_OneThread(benchmark::State& state) {
  const Image& img = Picture();
  I420 pic;
  for (auto _ : state) {
    if (!pic.FromWorkers(img, false, 1)) state.SkipWithError("convert failed");
    benchmark::DoNotOptimize(pic.Y.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_I420_OneThread)->Unit(benchmark::kMicrosecond);

void BM_I420_Workers(benchmark::State& state) {
  const Image& img = Picture();
  I420 pic;
  for (auto _ : state) {
    if (!pic.From(img, false)) state.SkipWithError("convert failed");
    benchmark::DoNotOptimize(pic.Y.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_I420_Workers)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_Libyuv_ARGBToI420(benchmark::State& state) {
  const Image& img = Picture();
  I420 pic;
  pic.ensure(kW, kH);
  for (auto _ : state) {
    libyuv::ARGBToI420(img.pix.data(), img.stride, pic.Y.data(), kW, pic.U.data(), kW / 2, pic.V.data(), kW / 2,
                       kW, kH);
    benchmark::DoNotOptimize(pic.Y.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_Libyuv_ARGBToI420)->Unit(benchmark::kMicrosecond);

void BM_I420_PlainLoop(benchmark::State& state) {
  const Image& img = Picture();
  I420 pic;
  pic.ensure(kW, kH);
  for (auto _ : state) {
    orv::encoder::ConvertRowsScalar(img, false, pic, 0, kH);
    benchmark::DoNotOptimize(pic.Y.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_I420_PlainLoop)->Unit(benchmark::kMicrosecond);

std::unique_ptr<orv::encoder::H264> Open(benchmark::State& state) {
  auto enc = orv::encoder::NewH264(kW, kH, kBitrate, kFps);
  if (!enc) {
    state.SkipWithError(enc.error().text().c_str());
    return nullptr;
  }
  return std::move(*enc);
}

// The key frame, then a second of small changes so that the rate control has
// paid for the key frame before the timed pictures.
void Warm(orv::encoder::H264& enc, Image& img, I420& pic, int& i) {
  for (int k = 0; k < 16; ++k) {
    Touch(img, i++);
    (void)pic.From(img, false);
    (void)enc.Encode(pic.Y, pic.U, pic.V, 66);
  }
}

void Report(benchmark::State& state, size_t bytes, int skipped) {
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_per_frame"] = n > 0 ? static_cast<double>(bytes) / n : 0;
  state.counters["skipped"] = skipped;
}

void BM_OpenH264_SmallChange(benchmark::State& state) {
  auto enc = Open(state);
  if (!enc) return;
  Image img = Picture();
  I420 pic;
  (void)pic.From(img, false);
  size_t bytes = 0;
  int skipped = 0, i = 0;
  Warm(*enc, img, pic, i);
  for (auto _ : state) {
    state.PauseTiming();
    Touch(img, i++);
    (void)pic.From(img, false);
    state.ResumeTiming();
    auto r = enc->Encode(pic.Y, pic.U, pic.V, 66);
    if (!r) state.SkipWithError(r.error().text().c_str());
    else if (r->data.empty()) ++skipped;
    else bytes += r->data.size();
  }
  Report(state, bytes, skipped);
}
BENCHMARK(BM_OpenH264_SmallChange)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The forced frame of a still screen: the same picture encoded again (what
// the H.264 loop does once a second while nothing changes).
void BM_OpenH264_Unchanged(benchmark::State& state) {
  auto enc = Open(state);
  if (!enc) return;
  Image img = Picture();
  I420 pic;
  (void)pic.From(img, false);
  size_t bytes = 0;
  int skipped = 0, i = 0;
  Warm(*enc, img, pic, i);
  // A few repeats first: the rate control settles on the still picture.
  for (int k = 0; k < 4; ++k) (void)enc->Encode(pic.Y, pic.U, pic.V, 1000);
  for (auto _ : state) {
    auto r = enc->Encode(pic.Y, pic.U, pic.V, 1000);
    if (!r) state.SkipWithError(r.error().text().c_str());
    else if (r->data.empty()) ++skipped;
    else bytes += r->data.size();
  }
  Report(state, bytes, skipped);
}
BENCHMARK(BM_OpenH264_Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_OpenH264_KeyFrame(benchmark::State& state) {
  auto enc = Open(state);
  if (!enc) return;
  I420 pic;
  (void)pic.From(Picture(), false);
  size_t bytes = 0;
  int skipped = 0;
  for (auto _ : state) {
    enc->ForceKeyFrame();
    auto r = enc->Encode(pic.Y, pic.U, pic.V, 66);
    if (!r) state.SkipWithError(r.error().text().c_str());
    else if (r->data.empty() || !r->key) ++skipped;
    else bytes += r->data.size();
  }
  Report(state, bytes, skipped);
}
BENCHMARK(BM_OpenH264_KeyFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// One streaming pass without the capture: convert the new picture and encode it.
void BM_H264Pass(benchmark::State& state) {
  auto enc = Open(state);
  if (!enc) return;
  Image img = Picture();
  I420 pic;
  size_t bytes = 0;
  int skipped = 0, i = 0;
  Warm(*enc, img, pic, i);
  for (auto _ : state) {
    state.PauseTiming();
    Touch(img, i++);
    state.ResumeTiming();
    if (!pic.From(img, false)) state.SkipWithError("convert failed");
    auto r = enc->Encode(pic.Y, pic.U, pic.V, 66);
    if (!r) state.SkipWithError(r.error().text().c_str());
    else if (r->data.empty()) ++skipped;
    else bytes += r->data.size();
  }
  Report(state, bytes, skipped);
}
BENCHMARK(BM_H264Pass)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
