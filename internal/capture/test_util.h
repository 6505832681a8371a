// Helpers shared by the capture tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <turbojpeg.h>

#include "internal/capture/image.h"

namespace orv::capture::testutil {

struct RGB {
  int r, g, b;
};

// A w x h image filled with one colour; `bgra` stores it as B,G,R,A.
inline std::shared_ptr<Image> Solid(int w, int h, RGB c, bool bgra = false) {
  auto img = std::make_shared<Image>();
  img->Reset(w, h);
  for (size_t i = 0; i < img->pix.size(); i += 4) {
    img->pix[i + 0] = static_cast<uint8_t>(bgra ? c.b : c.r);
    img->pix[i + 1] = static_cast<uint8_t>(c.g);
    img->pix[i + 2] = static_cast<uint8_t>(bgra ? c.r : c.b);
    img->pix[i + 3] = 255;
  }
  return img;
}

inline void Fill(Image& img, Rect r, RGB c, bool bgra = false) {
  for (int y = r.min.y; y < r.max.y; y++)
    for (int x = r.min.x; x < r.max.x; x++) {
      uint8_t* p = img.Row(y) + x * 4;
      p[0] = static_cast<uint8_t>(bgra ? c.b : c.r);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(bgra ? c.r : c.b);
      p[3] = 255;
    }
}

inline RGB At(const Image& img, int x, int y, bool bgra = false) {
  const uint8_t* p = img.Row(y) + x * 4;
  return bgra ? RGB{p[2], p[1], p[0]} : RGB{p[0], p[1], p[2]};
}

inline bool Near(RGB a, RGB b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// A decoded JPEG as R,G,B,A; an empty image when decoding fails.
inline Image DecodeJPEG(const std::vector<uint8_t>& jpeg) {
  Image out;
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  if (h && tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &sub, &cs) == 0) {
    out.Reset(w, hgt);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), out.pix.data(), w, out.stride, hgt, TJPF_RGBA, 0) != 0) out = Image{};
  }
  if (h) tjDestroy(h);
  return out;
}

}  // namespace orv::capture::testutil
