// Pixel images of the capture path: 4 bytes per pixel, rows top to bottom.
// The byte order is R, G, B, A, except for pictures from the shared-memory
// backend, which carry B, G, R, A; a separate `bgra` flag travels with those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::capture {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  Point min;
  Point max;
  int Dx() const { return max.x - min.x; }
  int Dy() const { return max.y - min.y; }
  bool Empty() const { return min.x >= max.x || min.y >= max.y; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Image {
  Rect rect;
  int stride = 0;  // bytes per row
  std::vector<uint8_t> pix;

  int W() const { return rect.Dx(); }
  int H() const { return rect.Dy(); }
  uint8_t* Row(int y) { return pix.data() + static_cast<size_t>(y) * stride; }
  const uint8_t* Row(int y) const { return pix.data() + static_cast<size_t>(y) * stride; }

  // Makes the image w x h at (0, 0) with a packed stride, reusing the buffer.
  void Reset(int w, int h) {
    rect = Rect{{0, 0}, {w, h}};
    stride = w * 4;
    pix.resize(static_cast<size_t>(stride) * static_cast<size_t>(h > 0 ? h : 0));
  }
};

}  // namespace orv::capture
