#include "internal/audio/audio.h"

#include <opus/opus.h>

#include <utility>

namespace orv::audio {

namespace {

constexpr size_t kMaxPacket = 4000;

// Each control's result is ignored: the values set are always valid.
void rm_set_bitrate(::OpusEncoder* e, int bps) { opus_encoder_ctl(e, OPUS_SET_BITRATE(bps)); }
void rm_set_complexity(::OpusEncoder* e, int c) { opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(c)); }
void rm_set_inband_fec(::OpusEncoder* e, int on) { opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(on)); }
void rm_set_packet_loss(::OpusEncoder* e, int pct) { opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(pct)); }

bool BitrateAllowed(int bps) { return bps >= kMinBitrate && bps <= kMaxBitrate; }

}  // namespace

Config Normalize(Config c) {
  if (c.Source != "mic") c.Source = "system";
  if (c.Channels != 1) c.Channels = 2;
  if (c.FrameMs != 10 && c.FrameMs != 40) c.FrameMs = 20;
  if (!BitrateAllowed(c.BitrateBps)) c.BitrateBps = 96000;
  return c;
}

nlohmann::ordered_json ToJson(const Config& c) {
  nlohmann::ordered_json j;
  j["source"] = c.Source;
  j["channels"] = c.Channels;
  j["frame_ms"] = c.FrameMs;
  j["bitrate"] = c.BitrateBps;
  return j;
}

bool operator==(const Config& a, const Config& b) {
  return a.Source == b.Source && a.Channels == b.Channels && a.FrameMs == b.FrameMs &&
         a.BitrateBps == b.BitrateBps;
}

// ---- OpusEncoder ----

OpusEncoder::OpusEncoder(::OpusEncoder* enc, int channels) : enc_(enc), channels_(channels), buf_(kMaxPacket) {}

OpusEncoder::OpusEncoder(OpusEncoder&& o) noexcept
    : enc_(std::exchange(o.enc_, nullptr)), channels_(o.channels_), buf_(std::move(o.buf_)) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& o) noexcept {
  if (this != &o) {
    Close();
    enc_ = std::exchange(o.enc_, nullptr);
    channels_ = o.channels_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

OpusEncoder::~OpusEncoder() { Close(); }

Result<OpusEncoder> OpusEncoder::New(int sample_rate, int channels, int bitrate_bps) {
  int err = OPUS_OK;
  ::OpusEncoder* e = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || !e) {
    if (e) opus_encoder_destroy(e);
    return Fail("opus: encoder create failed");
  }
  rm_set_bitrate(e, bitrate_bps);
  rm_set_complexity(e, 5);
  rm_set_inband_fec(e, 1);
  rm_set_packet_loss(e, 5);
  return OpusEncoder(e, channels);
}

Result<std::vector<uint8_t>> OpusEncoder::Encode(std::span<const int16_t> samples, int samples_per_channel) {
  if (!enc_) return Fail("closed");
  if (samples_per_channel <= 0 || samples.size() < size_t(samples_per_channel) * size_t(channels_))
    return Fail("opus: encode failed");
  const opus_int32 n = opus_encode(enc_, samples.data(), samples_per_channel, buf_.data(), opus_int32(buf_.size()));
  if (n < 0) return Fail("opus: encode failed");
  return std::vector<uint8_t>(buf_.begin(), buf_.begin() + n);
}

void OpusEncoder::SetBitrate(int bps) {
  if (enc_) rm_set_bitrate(enc_, bps);
}

void OpusEncoder::Close() {
  if (enc_) opus_encoder_destroy(std::exchange(enc_, nullptr));
}

// ---- Capture ----

Capture::Capture(Config cfg, OpusEncoder enc, FrameFn on_frame)
    : cfg_(std::move(cfg)), enc_(std::move(enc)), on_frame_(std::move(on_frame)), frame_(cfg_.FrameMs * 48) {}

Capture::~Capture() { Stop(); }

Result<std::unique_ptr<Capture>> Capture::Start(Config cfg, FrameFn on_frame, const DeviceOpener& open) {
  cfg = Normalize(std::move(cfg));
  auto enc = OpusEncoder::New(kSampleRate, cfg.Channels, cfg.BitrateBps);
  if (!enc) return Fail(enc.error());
  std::unique_ptr<Capture> cap(new Capture(cfg, std::move(*enc), std::move(on_frame)));
  DeviceParams params;
  params.Loopback = cfg.Source == "system";
  params.Channels = cfg.Channels;
  params.PeriodMs = cfg.FrameMs;
  Capture* raw = cap.get();
  // The capture outlives its device: Stop (or the destructor) ends the device
  // before anything else goes.
  auto dev = open(params, [raw](std::span<const uint8_t> bytes) { raw->OnData(bytes); });
  if (!dev) return Fail(dev.error());
  {
    std::lock_guard lock(cap->mu_);
    cap->dev_ = std::move(*dev);
  }
  return cap;
}

void Capture::SetBitrate(int bps) {
  if (!BitrateAllowed(bps)) return;
  std::lock_guard lock(mu_);
  cfg_.BitrateBps = bps;
  enc_.SetBitrate(bps);
}

Config Capture::GetConfig() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void Capture::Stop() {
  std::unique_ptr<Device> dev;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dev = std::move(dev_);
  }
  // Waits for a data callback under way; it finds closed_ set.
  dev.reset();
  std::lock_guard lock(mu_);
  enc_.Close();
  pending_.clear();
  pending_.shrink_to_fit();
}

void Capture::OnData(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return;
  const size_t n = bytes.size() / 2;  // an odd trailing byte is ignored
  std::lock_guard lock(mu_);
  if (closed_) return;
  const size_t old = pending_.size();
  pending_.resize(old + n);
  for (size_t i = 0; i < n; ++i)
    pending_[old + i] = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
  const size_t per_frame = size_t(frame_) * size_t(cfg_.Channels);
  size_t used = 0;
  while (pending_.size() - used >= per_frame) {
    auto packet = enc_.Encode(std::span<const int16_t>(pending_).subspan(used, per_frame), frame_);
    used += per_frame;
    // A frame that cannot be encoded is lost; the capture goes on.
    if (packet && on_frame_) on_frame_(std::move(*packet), cfg_.FrameMs);
  }
  if (used) pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
}

}  // namespace orv::audio
