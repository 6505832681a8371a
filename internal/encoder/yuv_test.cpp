#include "internal/encoder/yuv.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace orv::encoder {
namespace {

capture::Image Filled(int w, int h, std::array<uint8_t, 4> px) {
  capture::Image img;
  img.Reset(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) std::copy(px.begin(), px.end(), img.pix.begin() + i);
  return img;
}

capture::Image Random(int w, int h, int pad, uint32_t seed, bool extremes = false) {
  capture::Image img;
  img.rect = {{0, 0}, {w, h}};
  img.stride = w * 4 + pad;
  img.pix.resize(static_cast<size_t>(img.stride) * h);
  std::mt19937 rng(seed);
  for (auto& b : img.pix) {
    b = static_cast<uint8_t>(rng());
    if (extremes) b = (b & 1) ? 255 : 0;
  }
  return img;
}

struct ColourCase {
  std::string name;
  std::array<uint8_t, 4> px;
  bool bgra;
  int y, u, v;
};

TEST(I420Test, ColourTable) {
  const ColourCase cases[] = {
      {"white", {255, 255, 255, 255}, false, 235, 128, 128},
      {"black", {0, 0, 0, 255}, false, 16, 128, 128},
      {"red", {255, 0, 0, 255}, false, 82, 90, 240},
      {"red read as BGRA", {0, 0, 255, 255}, true, 82, 90, 240},
      {"blue read as BGRA", {255, 0, 0, 255}, true, 41, 240, 110},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 38 columns: both the 16-column vector steps and the remaining blocks.
    auto img = Filled(38, 6, c.px);
    I420 pic;
    ASSERT_TRUE(pic.From(img, c.bgra).has_value());
    ASSERT_EQ(pic.W, 38);
    ASSERT_EQ(pic.H, 6);
    for (uint8_t y : pic.Y) ASSERT_EQ(y, c.y);
    for (uint8_t u : pic.U) ASSERT_EQ(u, c.u);
    for (uint8_t v : pic.V) ASSERT_EQ(v, c.v);
  }
}

TEST(I420Test, OddSizeDropsLastColumnAndRowAndReusesPlanes) {
  // Black picture whose last column and last row are white: none of the
  // white may leak into the 1366 x 768 result.
  auto img = Filled(1367, 769, {0, 0, 0, 255});
  for (int y = 0; y < 769; ++y) {
    for (int x = 0; x < 1367; ++x) {
      if (x == 1366 || y == 768) std::fill_n(img.Row(y) + 4 * x, 4, uint8_t{255});
    }
  }
  I420 pic;
  ASSERT_TRUE(pic.From(img, false).has_value());
  EXPECT_EQ(pic.W, 1366);
  EXPECT_EQ(pic.H, 768);
  ASSERT_EQ(pic.Y.size(), 1366u * 768u);
  ASSERT_EQ(pic.U.size(), 683u * 384u);
  ASSERT_EQ(pic.V.size(), 683u * 384u);
  EXPECT_EQ(std::count(pic.Y.begin(), pic.Y.end(), 16), static_cast<long>(pic.Y.size()));
  EXPECT_EQ(std::count(pic.U.begin(), pic.U.end(), 128), static_cast<long>(pic.U.size()));

  const uint8_t* y = pic.Y.data();
  ASSERT_TRUE(pic.From(img, false).has_value());
  EXPECT_EQ(pic.Y.data(), y) << "same size must reuse the planes";
  ASSERT_TRUE(pic.From(Filled(640, 480, {1, 2, 3, 4}), false).has_value());
  EXPECT_EQ(pic.Y.size(), 640u * 480u);
  EXPECT_EQ(pic.U.size(), 320u * 240u);
}

// The formulas written out once more, pixel by pixel, independent of the
// module's block code.
I420 Reference(const capture::Image& img, bool bgra) {
  I420 p;
  p.ensure(img.W() & ~1, img.H() & ~1);
  auto at = [&](int x, int y, int c) { return static_cast<int>(img.Row(y)[4 * x + c]); };
  const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  for (int y = 0; y < p.H; ++y) {
    for (int x = 0; x < p.W; ++x) {
      p.Y[y * p.W + x] = static_cast<uint8_t>(((66 * at(x, y, ri) + 129 * at(x, y, 1) + 25 * at(x, y, bi) + 128) >> 8) + 16);
    }
  }
  for (int y = 0; y < p.H; y += 2) {
    for (int x = 0; x < p.W; x += 2) {
      int r = 0, g = 0, b = 0;
      for (int k = 0; k < 4; ++k) {
        r += at(x + k % 2, y + k / 2, ri);
        g += at(x + k % 2, y + k / 2, 1);
        b += at(x + k % 2, y + k / 2, bi);
      }
      r >>= 2, g >>= 2, b >>= 2;
      p.U[(y / 2) * (p.W / 2) + x / 2] = static_cast<uint8_t>(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
      p.V[(y / 2) * (p.W / 2) + x / 2] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
  return p;
}

void ExpectSame(const I420& a, const I420& b) {
  ASSERT_EQ(a.W, b.W);
  ASSERT_EQ(a.H, b.H);
  ASSERT_TRUE(a.Y == b.Y);
  ASSERT_TRUE(a.U == b.U);
  ASSERT_TRUE(a.V == b.V);
}

TEST(I420Test, FastPathAndWorkersEqualTheFormulas) {
  if (!ConvertRowsVectorised()) std::printf("note: no AVX2 on this CPU, only the scalar path is checked\n");
  struct Size {
    int w, h, pad;
  };
  const Size sizes[] = {{2, 2, 0},  {16, 2, 0},  {17, 3, 0},   {31, 4, 12},   {32, 2, 4},
                        {47, 9, 0}, {64, 64, 8}, {130, 66, 0}, {1367, 769, 0}, {1920, 1080, 0}};
  uint32_t seed = 1;
  for (const auto& s : sizes) {
    for (bool bgra : {false, true}) {
      for (bool extremes : {false, true}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " pad " << s.pad << (bgra ? " bgra" : " rgba")
                                        << (extremes ? " 0/255" : ""));
        const auto img = Random(s.w, s.h, s.pad, seed++, extremes);
        const I420 want = Reference(img, bgra);

        I420 scalar;
        scalar.ensure(want.W, want.H);
        ConvertRowsScalar(img, bgra, scalar, 0, want.H);
        ExpectSame(scalar, want);

        I420 one;
        ASSERT_TRUE(one.FromWorkers(img, bgra, 1).has_value());
        ExpectSame(one, want);

        for (int workers : {3, 8}) {
          I420 many;
          ASSERT_TRUE(many.FromWorkers(img, bgra, workers).has_value());
          ExpectSame(many, want);
        }
      }
    }
  }
}

TEST(I420Test, DegenerateAndBadImages) {
  I420 pic;
  // Too small to hold one 2 x 2 block: empty planes, no error.
  ASSERT_TRUE(pic.From(Filled(1, 1, {9, 9, 9, 9}), false).has_value());
  EXPECT_EQ(pic.W, 0);
  EXPECT_TRUE(pic.Y.empty());
  ASSERT_TRUE(pic.From(capture::Image{}, true).has_value());

  auto short_pix = Filled(8, 8, {0, 0, 0, 0});
  short_pix.pix.resize(100);
  auto r = pic.From(short_pix, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "i420: bad image (stride=32 len=100 for 8x8)");

  auto narrow = Filled(8, 8, {0, 0, 0, 0});
  narrow.stride = 16;
  EXPECT_FALSE(pic.From(narrow, false).has_value());
}

}  // namespace
}  // namespace orv::encoder
