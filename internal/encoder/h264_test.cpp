#include "internal/encoder/h264.h"

#include <wels/codec_api.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "internal/encoder/yuv.h"

namespace orv::encoder {
namespace {

// NAL unit types in an Annex-B stream.
std::vector<int> NalTypes(const Bytes& data) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back(data[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// OpenH264's own decoder, to check what the encoder produced.
class Decoder {
 public:
  Decoder() {
    if (WelsCreateDecoder(&dec_) != 0) dec_ = nullptr;
    if (dec_ == nullptr) return;
    int level = WELS_LOG_QUIET;
    dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (dec_->Initialize(&p) != 0) {
      WelsDestroyDecoder(dec_);
      dec_ = nullptr;
    }
  }
  ~Decoder() {
    if (dec_ != nullptr) {
      dec_->Uninitialize();
      WelsDestroyDecoder(dec_);
    }
  }
  bool ok() const { return dec_ != nullptr; }

  // Decodes one access unit; returns a copy of the picture when one came out.
  std::optional<I420> Decode(const Bytes& au) {
    uint8_t* dst[3] = {};
    SBufferInfo info{};
    if (dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), dst, &info) != 0) return std::nullopt;
    if (info.iBufferStatus != 1) return std::nullopt;
    const auto& b = info.UsrData.sSystemBuffer;
    I420 p;
    p.ensure(b.iWidth, b.iHeight);
    for (int y = 0; y < p.H; ++y) std::copy_n(dst[0] + y * b.iStride[0], p.W, p.Y.begin() + y * p.W);
    for (int y = 0; y < p.H / 2; ++y) {
      std::copy_n(dst[1] + y * b.iStride[1], p.W / 2, p.U.begin() + y * (p.W / 2));
      std::copy_n(dst[2] + y * b.iStride[1], p.W / 2, p.V.begin() + y * (p.W / 2));
    }
    return p;
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

// Four flat quadrants: red, green, blue, white.
capture::Image Quadrants(int w, int h) {
  capture::Image img;
  img.Reset(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 4 * x;
      const int q = (y >= h / 2) * 2 + (x >= w / 2);
      const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      p[0] = colours[q][0], p[1] = colours[q][1], p[2] = colours[q][2], p[3] = 255;
    }
  }
  return img;
}

Result<Encoded> EncodePic(Encoder& e, const I420& p, int ms = 33) { return e.Encode(p.Y, p.U, p.V, ms); }

TEST(H264Test, RoundTripThroughDecoderKeepsSizeAndColours) {
  auto enc = NewH264(321, 241, 2000000, 30);
  ASSERT_TRUE(enc.has_value()) << enc.error().text();
  H264& e = **enc;
  EXPECT_EQ(e.Size(), (Dim{320, 240}));
  EXPECT_EQ(e.Name(), "openh264");
  EXPECT_FALSE(e.AcceptsBGRA());

  I420 pic;
  ASSERT_TRUE(pic.From(Quadrants(320, 240), false).has_value());
  Decoder dec;
  ASSERT_TRUE(dec.ok());

  auto first = EncodePic(e, pic);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->key);
  const auto types = NalTypes(first->data);
  EXPECT_TRUE(Has(types, 7) && Has(types, 8) && Has(types, 5)) << "first picture must carry SPS, PPS and IDR";

  auto out = dec.Decode(first->data);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->W, 320);
  ASSERT_EQ(out->H, 240);
  // Sample the middle of each quadrant against what went in.
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2) * 160 + 80, y = (q / 2) * 120 + 60;
    SCOPED_TRACE(q);
    EXPECT_NEAR(out->Y[y * 320 + x], pic.Y[y * 320 + x], 4);
    EXPECT_NEAR(out->U[(y / 2) * 160 + x / 2], pic.U[(y / 2) * 160 + x / 2], 4);
    EXPECT_NEAR(out->V[(y / 2) * 160 + x / 2], pic.V[(y / 2) * 160 + x / 2], 4);
  }
}

TEST(H264Test, PFramesThenForcedKeyFrameIsIdr) {
  auto enc = NewH264(320, 240, 1000000, 30);
  ASSERT_TRUE(enc.has_value());
  H264& e = **enc;
  auto img = Quadrants(320, 240);
  I420 pic;
  Decoder dec;
  ASSERT_TRUE(dec.ok());

  for (int i = 0; i < 5; ++i) {
    // A small moving change each picture.
    std::fill_n(img.Row(10 + i) + 40, 40, uint8_t(i * 40));
    ASSERT_TRUE(pic.From(img, false).has_value());
    if (i == 3) e.ForceKeyFrame();
    auto r = EncodePic(e, pic);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_FALSE(r->data.empty()) << i;
    const auto types = NalTypes(r->data);
    SCOPED_TRACE(i);
    if (i == 0 || i == 3) {
      EXPECT_TRUE(r->key);
      EXPECT_TRUE(Has(types, 5));
    } else {
      EXPECT_FALSE(r->key);
      EXPECT_FALSE(Has(types, 5));
      EXPECT_TRUE(Has(types, 1));
    }
    auto out = dec.Decode(r->data);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(out->Y[200 * 320 + 300], pic.Y[200 * 320 + 300], 4);
  }
}

TEST(H264Test, SkippedPictureGivesEmptyData) {
  // Fresh noise at a tiny bit rate overflows the rate buffer, so the library
  // drops pictures.
  auto enc = NewH264(640, 480, 100000, 30);
  ASSERT_TRUE(enc.has_value());
  std::mt19937 rng(7);
  I420 pic;
  pic.ensure(640, 480);
  int skipped = 0;
  for (int i = 0; i < 10 && skipped == 0; ++i) {
    for (auto* plane : {&pic.Y, &pic.U, &pic.V}) {
      for (auto& b : *plane) b = static_cast<uint8_t>(rng());
    }
    auto r = EncodePic(**enc, pic);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (r->data.empty()) {
      ++skipped;
      EXPECT_FALSE(r->key);
    }
  }
  EXPECT_GT(skipped, 0);
}

TEST(H264Test, BitrateAndFrameRateChangesApply) {
  auto enc = NewH264(640, 480, 1000000, 30);
  ASSERT_TRUE(enc.has_value());
  H264& e = **enc;
  auto r = e.CurrentRates();
  EXPECT_EQ(r.bitrate, 1000000);
  EXPECT_EQ(r.max_bitrate, 1500000);
  EXPECT_FLOAT_EQ(r.fps, 30);

  e.SetBitrate(2000000);
  r = e.CurrentRates();
  EXPECT_EQ(r.bitrate, 2000000);
  EXPECT_EQ(r.max_bitrate, 3000000);
  e.SetBitrate(500000);
  r = e.CurrentRates();
  EXPECT_EQ(r.bitrate, 500000);
  EXPECT_EQ(r.max_bitrate, 750000);

  e.SetFPS(15);
  EXPECT_FLOAT_EQ(e.CurrentRates().fps, 15);

  // The lower rate shows in the output: the same noisy pictures cost fewer
  // bytes at 200 kbit/s than at 4 Mbit/s.
  auto bytes_at = [](int bps) {
    auto enc = NewH264(320, 240, 4000000, 30);
    EXPECT_TRUE(enc.has_value());
    (*enc)->SetBitrate(bps);
    std::mt19937 rng(3);
    I420 pic;
    pic.ensure(320, 240);
    size_t total = 0;
    for (int i = 0; i < 15; ++i) {
      for (auto& b : pic.Y) b = static_cast<uint8_t>(64 + rng() % 128);
      auto r = (*enc)->Encode(pic.Y, pic.U, pic.V, 33);
      EXPECT_TRUE(r.has_value());
      if (r) total += r->data.size();
    }
    return total;
  };
  EXPECT_LT(bytes_at(200000) * 3, bytes_at(4000000));
}

TEST(H264Test, ErrorsAndClose) {
  EXPECT_EQ(NewH264(1, 100, 1000000, 30).error().text(), "openh264: invalid size 0x100");
  EXPECT_EQ(NewH264(100, 0, 1000000, 30).error().text(), "openh264: invalid size 100x0");

  auto enc = NewH264(64, 64, 500000, 30);
  ASSERT_TRUE(enc.has_value());
  H264& e = **enc;
  Bytes y(64 * 64, 16), u(32 * 32, 128), v(32 * 32, 128);

  EXPECT_EQ(e.EncodeBGRA(Bytes(64 * 64 * 4), 256, 33).error().text(), "not supported");
  auto short_y = e.Encode(ByteView(y).first(64 * 63), u, v, 33);
  ASSERT_FALSE(short_y.has_value());
  EXPECT_TRUE(short_y.error().text().starts_with("openh264: i420 planes too short"));
  EXPECT_FALSE(e.Encode({}, {}, {}, 33).has_value());
  EXPECT_FALSE(e.Encode(y, u, ByteView(v).first(10), 33).has_value());
  // Still usable after refused input.
  auto ok = e.Encode(y, u, v, 33);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->key);

  // Nonsense rates are the library's to refuse or clamp; nothing may break.
  e.SetBitrate(0);
  e.SetBitrate(-5);
  e.SetFPS(0);
  e.SetFPS(-1);
  EXPECT_TRUE(e.Encode(y, u, v, 0).has_value());
  if (auto z = NewH264(64, 64, 0, 0)) {
    EXPECT_TRUE((*z)->Encode(y, u, v, 33).has_value());
  } else {
    EXPECT_EQ(z.error().text(), "openh264: encoder init failed");
  }

  e.Close();
  e.Close();
  e.ForceKeyFrame();
  e.SetBitrate(1000);
  e.SetFPS(5);
  auto closed = e.Encode(y, u, v, 33);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "closed");
  EXPECT_EQ(e.CurrentRates().bitrate, 0);
}

TEST(H264Test, ControlsFromAnotherThreadWhileEncoding) {
  auto enc = NewH264(320, 240, 1000000, 30);
  ASSERT_TRUE(enc.has_value());
  H264& e = **enc;
  I420 pic;
  ASSERT_TRUE(pic.From(Quadrants(320, 240), false).has_value());
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; !stop; ++i) {
      e.SetBitrate(500000 + (i % 4) * 250000);
      e.SetFPS(static_cast<float>(10 + i % 20));
      if (i % 7 == 0) e.ForceKeyFrame();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 30; ++i) {
    pic.Y[i * 7] = static_cast<uint8_t>(i);
    auto r = EncodePic(e, pic);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  stop = true;
  other.join();
  e.Close();
}

}  // namespace
}  // namespace orv::encoder
