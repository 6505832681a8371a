// Audio for viewers: what the device plays ("system") or its default
// microphone ("mic"), cut into 10, 20 or 40 ms frames of 48 kHz 16-bit
// samples and encoded with Opus. The sound device itself sits behind Device
// (device_linux.cpp records through PulseAudio); everything here is portable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

struct OpusEncoder;  // libopus

namespace orv::audio {

inline constexpr int kSampleRate = 48000;
inline constexpr int kMinBitrate = 16000;
inline constexpr int kMaxBitrate = 256000;

// The requested and effective settings; sent to the viewer as JSON.
struct Config {
  std::string Source = "system";  // "system" (what the device plays) or "mic"
  int Channels = 2;               // 1 or 2
  int FrameMs = 20;               // 10, 20 or 40
  int BitrateBps = 96000;         // 16000..256000
};

// Every value outside its allowed set becomes its default.
Config Normalize(Config c);
// {"source","channels","frame_ms","bitrate"}.
nlohmann::ordered_json ToJson(const Config& c);
bool operator==(const Config& a, const Config& b);

// One libopus encoder (application "audio", complexity 5, in-band FEC, 5 %
// expected loss). Not thread-safe: Capture serialises its use.
class OpusEncoder {
 public:
  static Result<OpusEncoder> New(int sample_rate, int channels, int bitrate_bps);
  OpusEncoder(OpusEncoder&&) noexcept;
  OpusEncoder& operator=(OpusEncoder&&) noexcept;
  ~OpusEncoder();

  // samples: interleaved, samples_per_channel × channels of them.
  Result<std::vector<uint8_t>> Encode(std::span<const int16_t> samples, int samples_per_channel);
  void SetBitrate(int bps);
  void Close();

 private:
  OpusEncoder(::OpusEncoder* enc, int channels);
  ::OpusEncoder* enc_ = nullptr;
  int channels_ = 0;
  std::vector<uint8_t> buf_;  // the largest packet accepted
};

// What a capture asks of the sound device.
struct DeviceParams {
  bool Loopback = true;  // the default output's mix, else the default input
  int Channels = 2;
  int SampleRate = kSampleRate;
  int PeriodMs = 20;
};

// Receives little-endian signed 16-bit interleaved samples, on the device's
// own thread.
using DataFn = std::function<void(std::span<const uint8_t>)>;

// A started sound device. Destroying it stops it and waits for a data
// callback under way to finish; none arrives afterwards.
class Device {
 public:
  virtual ~Device() = default;
};

using DeviceOpener = std::function<Result<std::unique_ptr<Device>>(const DeviceParams&, DataFn)>;

// The platform's sound device (device_linux.cpp).
Result<std::unique_ptr<Device>> OpenDevice(const DeviceParams& params, DataFn on_data);

// Receives each Opus packet and its duration in milliseconds.
using FrameFn = std::function<void(std::vector<uint8_t> packet, int frame_ms)>;

// One running capture.
// Threading: OnData runs on the device's thread; SetBitrate, GetConfig and
// Stop on any other. mu_ serialises them, so the encoder is never used by two
// threads at once. The frame callback runs on the device's thread with mu_
// held: it must only queue or send the packet, never call back in here.
class Capture {
 public:
  // Normalises the configuration, creates the encoder and starts the device.
  static Result<std::unique_ptr<Capture>> Start(Config cfg, FrameFn on_frame,
                                                const DeviceOpener& open = OpenDevice);
  ~Capture();  // Stop
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // A value outside 16000..256000 is ignored.
  void SetBitrate(int bps);
  // The effective configuration (the bit rate follows SetBitrate).
  Config GetConfig() const;
  // Stops the device, then the encoder; samples not yet encoded are dropped.
  // A second call does nothing.
  void Stop();

  // The device's data callback: appends, and encodes every whole frame.
  void OnData(std::span<const uint8_t> bytes);

 private:
  Capture(Config cfg, OpusEncoder enc, FrameFn on_frame);

  mutable std::mutex mu_;
  Config cfg_;
  OpusEncoder enc_;
  const FrameFn on_frame_;
  const int frame_;  // samples per channel in one frame
  std::vector<int16_t> pending_;
  bool closed_ = false;
  std::unique_ptr<Device> dev_;  // set once the device runs; taken by Stop
};

}  // namespace orv::audio
