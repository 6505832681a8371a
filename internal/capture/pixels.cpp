#include "internal/capture/pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

namespace orv::capture {
namespace {

// Below this many bytes a job runs on the calling thread: starting a thread
// costs more than it saves.
constexpr size_t kSplitBytes = 1u << 20;

int PartsFor(size_t bytes, int rows) {
  if (bytes < kSplitBytes || rows < 2) return 1;
  unsigned hw = std::thread::hardware_concurrency();
  int parts = static_cast<int>(std::clamp(hw, 1u, 4u));
  return std::min(parts, rows);
}

// Runs fn(begin, end) over [0, rows) in `parts` slices, the first on the
// calling thread. A thread that cannot be started runs its slice here.
template <typename F>
void SplitRows(int rows, int parts, F&& fn) {
  if (parts <= 1) {
    fn(0, rows);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(parts - 1));
  auto slice = [&](int p) { return static_cast<int>(static_cast<long long>(rows) * p / parts); };
  for (int p = 1; p < parts; p++) {
    try {
      threads.emplace_back([&fn, b = slice(p), e = slice(p + 1)] { fn(b, e); });
    } catch (...) {
      fn(slice(p), slice(p + 1));
    }
  }
  fn(0, slice(1));
  for (auto& t : threads) t.join();
}

}  // namespace

uint32_t crc32Zlib(const uint8_t* data, size_t len) {
  return static_cast<uint32_t>(::crc32_z(0, data, len));
}

uint32_t crc32Deflate(const uint8_t* data, size_t len) { return libdeflate_crc32(0, data, len); }

uint32_t crc32(const uint8_t* data, size_t len) {
  // Slices are checksummed in parallel and joined with zlib's combine rule.
  int parts = PartsFor(len, 1 << 20);
  if (parts == 1) return crc32Deflate(data, len);
  std::vector<uint32_t> crcs(static_cast<size_t>(parts));
  std::vector<size_t> lens(static_cast<size_t>(parts));
  SplitRows(parts, parts, [&](int b, int e) {
    for (int p = b; p < e; p++) {
      size_t from = len * static_cast<size_t>(p) / static_cast<size_t>(parts);
      size_t to = len * static_cast<size_t>(p + 1) / static_cast<size_t>(parts);
      lens[static_cast<size_t>(p)] = to - from;
      crcs[static_cast<size_t>(p)] = crc32Deflate(data + from, to - from);
    }
  });
  uLong crc = crcs[0];
  for (size_t p = 1; p < crcs.size(); p++) crc = ::crc32_combine(crc, crcs[p], static_cast<z_off_t>(lens[p]));
  return static_cast<uint32_t>(crc);
}

int ScaledSize(int size, double scale) {
  double v = static_cast<double>(size) * scale;
  long long n = std::isfinite(v) ? static_cast<long long>(v) : 0;
  if (n > size) n = size;
  n -= n % 2;
  if (n < 16) n = 16;
  return static_cast<int>(n);
}

namespace {

typedef uint16_t u16x4 __attribute__((vector_size(8)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef uint8_t u8x4 __attribute__((vector_size(4)));

// Fixed-point weights with 8 fractional bits.
struct Tap {
  int i0, i1;  // the two nearest source indices
  int f;       // weight of i1, 0..256
};

std::vector<Tap> taps(int src, int dst) {
  std::vector<Tap> t(static_cast<size_t>(dst));
  for (int d = 0; d < dst; d++) {
    double s = (d + 0.5) * src / dst - 0.5;
    if (s < 0) s = 0;
    int i0 = static_cast<int>(s);
    if (i0 >= src - 1) {
      t[static_cast<size_t>(d)] = {src - 1, src - 1, 0};
      continue;
    }
    int f = static_cast<int>(std::lround((s - i0) * 256));
    t[static_cast<size_t>(d)] = {i0, i0 + 1, f};
  }
  return t;
}

}  // namespace

void ScaleInto(const Image& src, Image& dst, Rect r) {
  int sw = src.W(), sh = src.H(), tw = r.Dx(), th = r.Dy();
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return;
  const std::vector<Tap> xs = taps(sw, tw);
  const std::vector<Tap> ys = taps(sh, th);
  // Separable form of the same sums: first the two source rows are blended
  // vertically into 16-bit values (a loop the compiler vectorises), then
  // each target pixel blends two of those. Without intermediate rounding this
  // equals blending the 2 x 2 pixels at once.
  const size_t rowLen = static_cast<size_t>(sw) * 4;
  auto rows = [&](int b, int e) {
    std::vector<uint16_t> mid(rowLen);
    for (int ty = b; ty < e; ty++) {
      const Tap& y = ys[static_cast<size_t>(ty)];
      const uint8_t* __restrict r0 = src.Row(y.i0);
      const uint8_t* __restrict r1 = src.Row(y.i1);
      uint16_t* __restrict m = mid.data();
      const int fy = y.f, gy = 256 - fy;
      for (size_t i = 0; i < rowLen; i++) m[i] = static_cast<uint16_t>(r0[i] * gy + r1[i] * fy);
      uint8_t* out = dst.Row(r.min.y + ty) + static_cast<size_t>(r.min.x) * 4;
      for (int tx = 0; tx < tw; tx++) {
        // The four channels of one pixel at once.
        const Tap& x = xs[static_cast<size_t>(tx)];
        u16x4 a, c;
        std::memcpy(&a, m + x.i0 * 4, sizeof a);
        std::memcpy(&c, m + x.i1 * 4, sizeof c);
        const uint32_t fx = static_cast<uint32_t>(x.f), gx = 256 - fx;
        u32x4 v = (__builtin_convertvector(a, u32x4) * gx + __builtin_convertvector(c, u32x4) * fx + 32768) >> 16;
        u8x4 o = __builtin_convertvector(v, u8x4);
        std::memcpy(out + tx * 4, &o, sizeof o);
      }
    }
  };
  SplitRows(th, PartsFor(static_cast<size_t>(tw) * th * 4 * 2, th), rows);
}

void CopyInto(const Image& src, Image& dst, Point at) {
  int x0 = std::max(at.x, 0), y0 = std::max(at.y, 0);
  int x1 = std::min(at.x + src.W(), dst.W()), y1 = std::min(at.y + src.H(), dst.H());
  if (x0 >= x1 || y0 >= y1) return;
  size_t n = static_cast<size_t>(x1 - x0) * 4;
  for (int y = y0; y < y1; y++)
    std::memcpy(dst.Row(y) + static_cast<size_t>(x0) * 4, src.Row(y - at.y) + static_cast<size_t>(x0 - at.x) * 4, n);
}

void SwapRB(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    v = (v & 0x0000ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu) | 0xff000000u;
    std::memcpy(dst + i * 4, &v, 4);
  }
}

void CopyOpaque(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    v |= 0xff000000u;
    std::memcpy(dst + i * 4, &v, 4);
  }
}

void BgraToRGBA(const Image& src, Image& dst) {
  int w = src.W(), h = src.H();
  dst.Reset(w, h);
  dst.rect = src.rect;
  if (w <= 0 || h <= 0) return;
  if (src.stride == w * 4) {
    // One contiguous run, split in row slices.
    SplitRows(h, PartsFor(dst.pix.size(), h), [&](int b, int e) {
      SwapRB(src.Row(b), dst.Row(b), static_cast<size_t>(e - b) * static_cast<size_t>(w));
    });
    return;
  }
  SplitRows(h, PartsFor(dst.pix.size(), h), [&](int b, int e) {
    for (int y = b; y < e; y++) SwapRB(src.Row(y), dst.Row(y), static_cast<size_t>(w));
  });
}

}  // namespace orv::capture
