#include "internal/encoder/yuv.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORV_YUV_AVX2 1
#endif

namespace orv::encoder {
namespace {

// One 2x2 block: columns x, x+1 of rows r0 and r1, written as four luma
// samples and one U, V pair. ri and bi are the byte offsets of R and B.
inline void block(const uint8_t* r0, const uint8_t* r1, int ri, int bi, uint8_t* y0, uint8_t* y1, uint8_t* u,
                  uint8_t* v) {
  const uint8_t* px[4] = {r0, r0 + 4, r1, r1 + 4};
  uint8_t* ys[4] = {y0, y0 + 1, y1, y1 + 1};
  int rs = 0, gs = 0, bs = 0;
  for (int i = 0; i < 4; ++i) {
    const int r = px[i][ri], g = px[i][1], b = px[i][bi];
    *ys[i] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    rs += r;
    gs += g;
    bs += b;
  }
  const int rm = rs >> 2, gm = gs >> 2, bm = bs >> 2;
  *u = static_cast<uint8_t>(((112 * bm - 38 * rm - 74 * gm + 128) >> 8) + 128);
  *v = static_cast<uint8_t>(((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128);
}

// Columns [x0, W) of the row pair y, y+1.
void RowPairScalar(const capture::Image& img, bool bgra, I420& d, int y, int x0) {
  const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  const uint8_t* s0 = img.Row(y);
  const uint8_t* s1 = img.Row(y + 1);
  uint8_t* y0 = d.Y.data() + static_cast<size_t>(y) * d.W;
  uint8_t* y1 = y0 + d.W;
  const size_t c = static_cast<size_t>(y / 2) * (d.W / 2);
  for (int x = x0; x < d.W; x += 2) {
    block(s0 + 4 * x, s1 + 4 * x, ri, bi, y0 + x, y1 + x, d.U.data() + c + x / 2, d.V.data() + c + x / 2);
  }
}

#ifdef ORV_YUV_AVX2
// 16 columns of two rows per step, equal to the plain formulas bit for bit.
// Luma: the pixel bytes, shifted by -128 to fit a signed byte multiply-add,
// give 66R + 129G + 25B - 28160 exactly, which fits 16 bits; adding back
// 28160 + 128 + (16 << 8) and a logical >> 8 is the luma formula. Chroma: a
// byte shuffle puts each channel of two neighbouring pixels side by side, so
// multiply-adds by one give the 2x2 sums per channel; >> 2 gives the means,
// and 16-bit multiply-adds with the U and V coefficients the chroma values
// (every partial sum stays within 16 bits).
__attribute__((target("avx2"))) int RowPairAvx2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                                               uint8_t* u, uint8_t* v, int w, bool bgra) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ycoef = _mm256_set1_epi32(bgra ? 0x00428119 : 0x00198142);
  const __m256i ybias = _mm256_set1_epi16(28160 + 128 + (16 << 8));
  const __m256i pairs =
      bgra ? _mm256_setr_epi8(2, 6, 1, 5, 0, 4, -1, -1, 10, 14, 9, 13, 8, 12, -1, -1, 2, 6, 1, 5, 0, 4, -1, -1, 10,
                              14, 9, 13, 8, 12, -1, -1)
           : _mm256_setr_epi8(0, 4, 1, 5, 2, 6, -1, -1, 8, 12, 9, 13, 10, 14, -1, -1, 0, 4, 1, 5, 2, 6, -1, -1, 8,
                              12, 9, 13, 10, 14, -1, -1);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i ucoef = _mm256_setr_epi16(-38, -74, 112, 0, -38, -74, 112, 0, -38, -74, 112, 0, -38, -74, 112, 0);
  const __m256i vcoef = _mm256_setr_epi16(112, -94, -18, 0, 112, -94, -18, 0, 112, -94, -18, 0, 112, -94, -18, 0);
  const __m256i c128w = _mm256_set1_epi16(128);
  const __m256i one16 = _mm256_set1_epi16(1);
  const __m256i uvorder = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 4 * x));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 4 * x + 32));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4 * x));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4 * x + 32));

    // Luma: 66R + 129G + 25B - 28160 per pixel fits 16 bits; the bias add
    // wraps to the true unsigned sum. Words come out in the order 0-3 8-11 |
    // 4-7 12-15 per row, which the permute puts right.
    const __m256i l0 = _mm256_packs_epi32(
        _mm256_madd_epi16(_mm256_maddubs_epi16(ycoef, _mm256_xor_si256(a0, flip)), one16),
        _mm256_madd_epi16(_mm256_maddubs_epi16(ycoef, _mm256_xor_si256(b0, flip)), one16));
    const __m256i l1 = _mm256_packs_epi32(
        _mm256_madd_epi16(_mm256_maddubs_epi16(ycoef, _mm256_xor_si256(a1, flip)), one16),
        _mm256_madd_epi16(_mm256_maddubs_epi16(ycoef, _mm256_xor_si256(b1, flip)), one16));
    const __m256i h0 = _mm256_srli_epi16(_mm256_add_epi16(l0, ybias), 8);
    const __m256i h1 = _mm256_srli_epi16(_mm256_add_epi16(l1, ybias), 8);
    const __m256i ys = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(h0, h1), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(ys));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(ys, 1));

    // Chroma: channel means of blocks 0-3 (from a) and 4-7 (from b), as
    // R, G, B, 0 words per block.
    const __m256i ma = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a0, pairs), ones),
                         _mm256_maddubs_epi16(_mm256_shuffle_epi8(a1, pairs), ones)),
        2);
    const __m256i mb = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(b0, pairs), ones),
                         _mm256_maddubs_epi16(_mm256_shuffle_epi8(b1, pairs), ones)),
        2);
    // Two partial sums per block and component (each fits 16 bits), packed
    // and added pairwise: per lane U, U, V, V of two blocks.
    const __m256i ra = _mm256_madd_epi16(
        _mm256_packs_epi32(_mm256_madd_epi16(ma, ucoef), _mm256_madd_epi16(ma, vcoef)), one16);
    const __m256i rb = _mm256_madd_epi16(
        _mm256_packs_epi32(_mm256_madd_epi16(mb, ucoef), _mm256_madd_epi16(mb, vcoef)), one16);
    // Words: lane 0 U0 U1 V0 V1 U4 U5 V4 V5, lane 1 U2 U3 V2 V3 U6 U7 V6 V7;
    // the permute makes them U0-7 V0-7 and the byte pack U0-7 U0-7 | V0-7 V0-7.
    __m256i w16 = _mm256_packs_epi32(ra, rb);
    w16 = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(w16, c128w), 8), c128w);
    w16 = _mm256_permutevar8x32_epi32(w16, uvorder);
    const __m256i uv = _mm256_packus_epi16(w16, w16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  return x;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

void I420::ensure(int w, int h) {
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (w == W && h == H && Y.size() == luma) return;
  W = w;
  H = h;
  Y.assign(luma, 0);
  U.assign(luma / 4, 0);
  V.assign(luma / 4, 0);
}

void ConvertRowsScalar(const capture::Image& img, bool bgra, I420& dst, int y0, int y1) {
  for (int y = y0; y < y1; y += 2) RowPairScalar(img, bgra, dst, y, 0);
}

bool ConvertRowsVectorised() {
#ifdef ORV_YUV_AVX2
  return HaveAvx2();
#else
  return false;
#endif
}

void convertRows(const capture::Image& img, bool bgra, I420& dst, int y0, int y1) {
#ifdef ORV_YUV_AVX2
  if (HaveAvx2()) {
    const size_t cw = static_cast<size_t>(dst.W / 2);
    for (int y = y0; y < y1; y += 2) {
      uint8_t* yr = dst.Y.data() + static_cast<size_t>(y) * dst.W;
      const int done = RowPairAvx2(img.Row(y), img.Row(y + 1), yr, yr + dst.W, dst.U.data() + (y / 2) * cw,
                                   dst.V.data() + (y / 2) * cw, dst.W, bgra);
      if (done < dst.W) RowPairScalar(img, bgra, dst, y, done);
    }
    return;
  }
#endif
  ConvertRowsScalar(img, bgra, dst, y0, y1);
}

Status I420::From(const capture::Image& img, bool bgra) {
  // One worker per 4 megapixels, up to one per processor (at most 8): below
  // that, starting and joining threads for every picture costs more than
  // the conversion gains (a 1920 x 1080 picture converts in about 0.5 ms on
  // one thread, and took more CPU and more wall time split over two).
  constexpr int64_t kPixelsPerWorker = 4 << 20;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const int64_t pixels = static_cast<int64_t>(std::max(img.W(), 0)) * std::max(img.H(), 0);
  const int64_t wanted = std::max<int64_t>(1, pixels / kPixelsPerWorker);
  return FromWorkers(img, bgra, static_cast<int>(std::min<int64_t>(wanted, std::min(cpus, 8u))));
}

Status I420::FromWorkers(const capture::Image& img, bool bgra, int workers) {
  const int w = std::max(img.W(), 0) & ~1;
  const int h = std::max(img.H(), 0) & ~1;
  if (w > 0 && h > 0) {
    const size_t need = static_cast<size_t>(h - 1) * static_cast<size_t>(std::max(img.stride, 0)) +
                        static_cast<size_t>(w) * 4;
    if (img.stride < w * 4 || img.pix.size() < need) {
      return Failf("i420: bad image (stride={} len={} for {}x{})", img.stride, img.pix.size(), img.W(), img.H());
    }
  }
  ensure(w, h);
  if (w == 0 || h == 0) return {};

  workers = std::max(workers, 1);
  const int per = 2 * ((h / 2 + workers - 1) / workers);
  std::vector<std::thread> threads;
  for (int k = 1; k < workers; ++k) {
    const int a = k * per, b = std::min((k + 1) * per, h);
    if (a >= b) break;
    try {
      threads.emplace_back([&img, bgra, this, a, b] { convertRows(img, bgra, *this, a, b); });
    } catch (const std::system_error&) {
      convertRows(img, bgra, *this, a, b);  // no thread to be had: do it here
    }
  }
  convertRows(img, bgra, *this, 0, std::min(per, h));
  for (auto& t : threads) t.join();
  return {};
}

}  // namespace orv::encoder
