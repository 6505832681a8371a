#include "internal/audio/audio.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "internal/audio/fake_device.h"

namespace orv::audio {
namespace {

// Collects packets the capture hands over.
struct Sink {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int> ms;
  FrameFn Fn() {
    return [this](std::vector<uint8_t> p, int frame_ms) {
      std::lock_guard lock(mu);
      packets.push_back(std::move(p));
      ms.push_back(frame_ms);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return packets.size();
  }
  double MeanSize(size_t from, size_t to) {
    std::lock_guard lock(mu);
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(packets[i].size());
    return sum / double(to - from);
  }
};

// channels interleaved; left plays hz, right stays silent when stereo.
std::vector<int16_t> Tone(double hz, int frames, int channels, int start = 0) {
  std::vector<int16_t> s(size_t(frames) * size_t(channels));
  for (int i = 0; i < frames; ++i) {
    s[size_t(i) * size_t(channels)] =
        int16_t(12000 * std::sin(2 * std::numbers::pi * hz * double(start + i) / kSampleRate));
  }
  return s;
}

std::vector<int16_t> Noise(int samples, uint32_t seed) {
  std::vector<int16_t> s(static_cast<size_t>(samples));
  for (auto& v : s) {
    seed = seed * 1664525u + 1013904223u;
    v = int16_t(int32_t(seed >> 16) - 32768) / 2;
  }
  return s;
}

TEST(AudioConfig, NormalisationKeepsOnlyAllowedValues) {
  struct Case {
    Config in;
    Config want;
  } cases[] = {
      {{"speaker", 6, 30, 8000}, {"system", 2, 20, 96000}},
      {{"mic", 1, 10, 16000}, {"mic", 1, 10, 16000}},
      {{"system", 2, 40, 256000}, {"system", 2, 40, 256000}},
      {{"MIC", 0, 0, 256001}, {"system", 2, 20, 96000}},
      {{"", -1, 20, 15999}, {"system", 2, 20, 96000}},
  };
  for (const auto& c : cases) {
    const Config got = Normalize(c.in);
    EXPECT_EQ(got, c.want) << c.in.Source << " " << c.in.Channels << " " << c.in.FrameMs << " " << c.in.BitrateBps;
  }
  EXPECT_EQ(ToJson({"mic", 1, 10, 64000}).dump(), R"({"source":"mic","channels":1,"frame_ms":10,"bitrate":64000})");
}

TEST(AudioCapture, StartsTheDeviceWithTheEffectiveConfiguration) {
  FakeDevices devs;
  Sink sink;
  auto cap = Capture::Start({"speaker", 6, 30, 8000}, sink.Fn(), devs.Opener());
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_EQ((*cap)->GetConfig(), (Config{"system", 2, 20, 96000}));
  ASSERT_TRUE(devs.LastParams());
  EXPECT_TRUE(devs.LastParams()->Loopback);
  EXPECT_EQ(devs.LastParams()->Channels, 2);
  EXPECT_EQ(devs.LastParams()->PeriodMs, 20);
  EXPECT_EQ(devs.LastParams()->SampleRate, 48000);

  auto mic = Capture::Start({"mic", 1, 10, 32000}, sink.Fn(), devs.Opener());
  ASSERT_TRUE(mic);
  EXPECT_FALSE(devs.LastParams()->Loopback);
  EXPECT_EQ(devs.LastParams()->Channels, 1);
  EXPECT_EQ(devs.LastParams()->PeriodMs, 10);
  EXPECT_EQ(devs.Open(), 2);
}

TEST(AudioCapture, AFailingDeviceIsReportedAndLeavesNothingOpen) {
  FakeDevices devs;
  devs.FailWith("pulseaudio: connect: Connection refused");
  Sink sink;
  auto cap = Capture::Start({}, sink.Fn(), devs.Opener());
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().text(), "pulseaudio: connect: Connection refused");
  EXPECT_EQ(devs.Open(), 0);
}

TEST(AudioCapture, SamplesAreCutIntoWholeFrames) {
  FakeDevices devs;
  Sink sink;
  auto cap = Capture::Start({"system", 2, 20, 96000}, sink.Fn(), devs.Opener());
  ASSERT_TRUE(cap);
  // A 20 ms stereo frame is 1920 interleaved samples.
  devs.PushSamples(Noise(1000, 1));
  EXPECT_EQ(sink.Count(), 0u);
  devs.PushSamples(Noise(1000, 2));
  EXPECT_EQ(sink.Count(), 1u);  // 80 samples wait
  devs.PushSamples(Noise(1839, 3));
  EXPECT_EQ(sink.Count(), 1u);
  devs.PushSamples(Noise(1, 4));
  EXPECT_EQ(sink.Count(), 2u);
  // Three frames in one delivery give three packets.
  devs.PushSamples(Noise(3 * 1920, 5));
  EXPECT_EQ(sink.Count(), 5u);
  // A single byte is ignored; an odd trailing byte is dropped.
  const uint8_t one[1] = {7};
  devs.Push(one);
  std::vector<uint8_t> odd(2 * 1920 + 1, 0);
  devs.Push(odd);
  EXPECT_EQ(sink.Count(), 6u);
  for (int ms : sink.ms) EXPECT_EQ(ms, 20);
}

// Decodes the packets and measures the left channel's pitch by zero
// crossings, and the right channel's loudness.
TEST(AudioCapture, PacketsDecodeBackToTheSound) {
  for (int channels : {1, 2}) {
    for (int frame_ms : {10, 20, 40}) {
      FakeDevices devs;
      Sink sink;
      auto cap = Capture::Start({"system", channels, frame_ms, 128000}, sink.Fn(), devs.Opener());
      ASSERT_TRUE(cap);
      // One second, delivered in uneven slices as a device might.
      const auto tone = Tone(440, kSampleRate, channels);
      for (size_t at = 0; at < tone.size();) {
        const size_t n = std::min<size_t>(333 * size_t(channels), tone.size() - at);
        devs.PushSamples(std::span<const int16_t>(tone).subspan(at, n));
        at += n;
      }
      (*cap)->Stop();
      ASSERT_EQ(sink.Count(), size_t(1000 / frame_ms)) << channels << "ch " << frame_ms << "ms";

      int err = 0;
      OpusDecoder* dec = opus_decoder_create(kSampleRate, channels, &err);
      ASSERT_EQ(err, OPUS_OK);
      std::vector<int16_t> pcm;
      for (const auto& p : sink.packets) {
        std::vector<int16_t> out(size_t(5760) * size_t(channels));
        const int n = opus_decode(dec, p.data(), opus_int32(p.size()), out.data(), 5760, 0);
        ASSERT_EQ(n, frame_ms * 48);
        pcm.insert(pcm.end(), out.begin(), out.begin() + n * channels);
      }
      opus_decoder_destroy(dec);
      // Skip the codec's start-up, then count rising zero crossings of the
      // left channel over half a second.
      const size_t from = size_t(kSampleRate / 4), to = from + size_t(kSampleRate / 2);
      int crossings = 0;
      double right = 0, left = 0;
      for (size_t i = from; i < to; ++i) {
        const int16_t a = pcm[(i - 1) * size_t(channels)], b = pcm[i * size_t(channels)];
        if (a < 0 && b >= 0) ++crossings;
        left += std::abs(double(b));
        if (channels == 2) right += std::abs(double(pcm[i * 2 + 1]));
      }
      EXPECT_NEAR(crossings, 220, 3) << channels << "ch " << frame_ms << "ms";
      if (channels == 2) {
        EXPECT_LT(right, left / 20) << "the right channel stays quiet";
      }
    }
  }
}

TEST(AudioCapture, BitrateChangesApplyToTheNextFramesAndBadValuesAreIgnored) {
  FakeDevices devs;
  Sink sink;
  auto cap = Capture::Start({"system", 2, 20, 16000}, sink.Fn(), devs.Opener());
  ASSERT_TRUE(cap);
  auto& c = **cap;
  for (int i = 0; i < 50; ++i) devs.PushSamples(Noise(1920, uint32_t(i + 1)));
  const double low = sink.MeanSize(10, 50);

  c.SetBitrate(8000);
  c.SetBitrate(300000);
  EXPECT_EQ(c.GetConfig().BitrateBps, 16000);
  c.SetBitrate(128000);
  EXPECT_EQ(c.GetConfig().BitrateBps, 128000);
  for (int i = 0; i < 50; ++i) devs.PushSamples(Noise(1920, uint32_t(i + 100)));
  const double high = sink.MeanSize(60, 100);
  // 16 kbit/s at 20 ms is about 40 bytes a packet, 128 kbit/s about 320.
  EXPECT_LT(low, 60);
  EXPECT_GT(high, 4 * low);
}

TEST(AudioCapture, StopEndsTheDeviceOnceAndLaterDataIsIgnored) {
  FakeDevices devs;
  Sink sink;
  auto cap = Capture::Start({}, sink.Fn(), devs.Opener());
  ASSERT_TRUE(cap);
  // A device thread keeps delivering while the capture stops.
  std::atomic<bool> run{true};
  std::thread device([&] {
    uint32_t seed = 1;
    while (run) devs.PushSamples(Noise(480, seed++));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*cap)->Stop();
  EXPECT_EQ(devs.Open(), 0);
  const size_t after = sink.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run = false;
  device.join();
  EXPECT_EQ(sink.Count(), after);
  (*cap)->Stop();  // returns at once
  cap->reset();
}

TEST(AudioEncoder, AClosedEncoderRefusesToEncode) {
  auto enc = OpusEncoder::New(kSampleRate, 1, 32000);
  ASSERT_TRUE(enc);
  const auto tone = Tone(440, 960, 1);
  EXPECT_TRUE(enc->Encode(tone, 960));
  enc->Close();
  auto r = enc->Encode(tone, 960);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "closed");
  EXPECT_EQ(OpusEncoder::New(44100 + 1, 2, 96000).error().text(), "opus: encoder create failed");
}

}  // namespace
}  // namespace orv::audio
