// Pixel operations of the capture path: change detection, scaling, copying and
// byte-order conversion. Large pictures are split over the CPU cores by rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/capture/image.h"

namespace orv::capture {

// Standard CRC-32 (IEEE polynomial, as zlib computes it) of a buffer.
uint32_t crc32(const uint8_t* data, size_t len);
// The same checksum through one library on one thread (benchmarks compare them).
uint32_t crc32Zlib(const uint8_t* data, size_t len);
uint32_t crc32Deflate(const uint8_t* data, size_t len);

// The target size for a scale factor: width and height multiplied by scale,
// truncated, rounded down to even and raised to at least 16.
int ScaledSize(int size, double scale);

// Scales the whole of `src` into the rectangle `r` of `dst` (which must lie
// inside dst) with bilinear interpolation: each target pixel centre maps to
// (t + 0.5) * src / target - 0.5 in the source, the 2 x 2 nearest source pixels
// are blended by the fractional distances, and coordinates outside the source
// are clamped to its edge. All four channels are treated alike.
void ScaleInto(const Image& src, Image& dst, Rect r);

// Copies `src` unchanged into `dst` with its top-left pixel at `at`; the part
// that falls outside dst is dropped.
void CopyInto(const Image& src, Image& dst, Point at);

// B,G,R,A to R,G,B,A with opaque alpha; `dst` takes src's size and rectangle.
void BgraToRGBA(const Image& src, Image& dst);

// Swaps bytes 0 and 2 of each 4-byte pixel and makes alpha opaque, for `n`
// pixels (the conversion in both directions between R,G,B,A and B,G,R,A).
void SwapRB(const uint8_t* src, uint8_t* dst, size_t n);
// Copies `n` pixels and makes alpha opaque.
void CopyOpaque(const uint8_t* src, uint8_t* dst, size_t n);

}  // namespace orv::capture
