// RGBA to I420 conversion with the BT.601 studio-range integer formulas.
#pragma once

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/capture/image.h"

namespace orv::encoder {

// A reusable planar picture: Y holds W x H bytes (stride W), U and V hold
// (W/2) x (H/2) bytes each (stride W/2). W and H are even.
struct I420 {
  Bytes Y, U, V;
  int W = 0;
  int H = 0;

  // Makes the planes fit w x h, reallocating only when the size changed.
  void ensure(int w, int h);

  // Fills the planes from the image, rounded down to even width and height
  // (the last column and row of an odd-sized image are not used). With bgra
  // the pixel bytes are B, G, R, A, else R, G, B, A; alpha is ignored. The
  // rows are split over one worker per 4 megapixels, at most
  // min(logical processors, 8): a 1080p picture converts on the calling thread.
  Status From(const capture::Image& img, bool bgra);
  // The same with the given number of workers (1 converts on the calling thread).
  Status FromWorkers(const capture::Image& img, bool bgra, int workers);
};

// Converts rows [y0, y1) (even bounds) of the image into the planes of dst,
// which must already have the image's even size. Uses AVX2 where the CPU has
// it; the results equal ConvertRowsScalar byte for byte.
void convertRows(const capture::Image& img, bool bgra, I420& dst, int y0, int y1);
// The plain per-block formulas.
void ConvertRowsScalar(const capture::Image& img, bool bgra, I420& dst, int y0, int y1);
// Whether convertRows uses the vector path on this CPU.
bool ConvertRowsVectorised();

}  // namespace orv::encoder
