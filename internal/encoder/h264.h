// The software H.264 encoder: OpenH264 in real-time screen-content mode.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/encoder/encoder.h"

class ISVCEncoder;

namespace orv::encoder {

class H264 final : public Encoder {
 public:
  ~H264() override;
  H264(const H264&) = delete;
  H264& operator=(const H264&) = delete;

  bool AcceptsBGRA() const override { return false; }
  void Close() override;
  Result<Encoded> Encode(ByteView y, ByteView u, ByteView v, int duration_ms) override;
  Result<Encoded> EncodeBGRA(ByteView pixels, int stride, int duration_ms) override;
  void ForceKeyFrame() override;
  std::string Name() const override { return "openh264"; }
  void SetBitrate(int bps) override;
  void SetFPS(float fps) override;
  Dim Size() const override { return {W, H}; }

  // What the library encoder currently aims at (target and maximum bit rate,
  // frame rate); zeros after Close.
  struct Rates {
    int bitrate = 0;
    int max_bitrate = 0;
    float fps = 0;
  };
  Rates CurrentRates();

 private:
  friend Result<std::unique_ptr<H264>> NewH264(int width, int height, int bitrate, float fps);
  H264(ISVCEncoder* enc, int w, int h);

  std::mutex mu;
  ISVCEncoder* enc = nullptr;  // none after Close
  const int W;
  const int H;
  Bytes out;       // W * H * 3 / 2 + 65536 bytes, reused for every picture
  int64_t ts = 0;  // running time stamp in milliseconds
};

// Opens OpenH264 for width x height (rounded down to even).
Result<std::unique_ptr<H264>> NewH264(int width, int height, int bitrate, float fps);

}  // namespace orv::encoder
