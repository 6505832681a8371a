#include "internal/session/audio.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"

namespace orv::session {
namespace {

constexpr size_t kMaxAudioMessage = 4096;
constexpr int kMaxAudioDepth = 4;

// An "audio" request: every key optional.
struct AudioRequest {
  std::optional<bool> On;
  std::string Source;
  int Channels = 0;
  int FrameMs = 0;
  int BitrateBps = 0;
};

std::optional<AudioRequest> DecodeAudioRequest(std::string_view text) {
  auto j = ParseJson(text, JsonLimits{kMaxAudioDepth, kMaxAudioMessage});
  if (!j || !j->is_object()) return std::nullopt;
  AudioRequest r;
  auto num = [&](const char* key) -> int {
    const auto v = GetInt(*j, key);
    return v && *v > 0 && *v <= 1'000'000 ? int(*v) : 0;
  };
  r.On = GetBool(*j, "on");
  r.Source = GetString(*j, "source").value_or("");
  r.Channels = num("channels");
  r.FrameMs = num("frame_ms");
  r.BitrateBps = num("bitrate");
  return r;
}

bool SameShape(const audio::Config& a, const audio::Config& b) {
  return a.Source == b.Source && a.Channels == b.Channels && a.FrameMs == b.FrameMs;
}

class AudioSubsystem final : public Subsystem {
 public:
  AudioSubsystem(SessionContext& ctx, AudioStarter start)
      : ctx_(ctx), start_(std::move(start)), cfg_(ctx.AudioSettings()) {}
  ~AudioSubsystem() override { Stop(); }

  std::vector<std::string> ControlTypes() const override { return {"audio"}; }

  void OnAdmitted() override {
    // Admission starts the sound of a session that carries it.
    if (ctx_.AudioOnAdmission()) RequestStart();
  }

  void OnControl(const std::string&, std::string_view text) override {
    auto m = DecodeAudioRequest(text);
    if (!m) return;
    audio::Config want;
    bool on = false;
    std::shared_ptr<audio::Capture> cap;
    {
      std::lock_guard lock(mu_);
      want = cfg_;
      on = on_ || starting_;
      if (!m->Source.empty()) want.Source = m->Source;
      if (m->Channels > 0) want.Channels = m->Channels;
      if (m->FrameMs > 0) want.FrameMs = m->FrameMs;
      if (m->BitrateBps > 0) want.BitrateBps = m->BitrateBps;
      if (m->On) on = *m->On;
      cfg_ = want;
      cap = cap_;
      wanted_ = on;
    }
    if (!on) {
      StopAudio();
      return;
    }
    if (cap && SameShape(cap->GetConfig(), audio::Normalize(want))) {
      cap->SetBitrate(want.BitrateBps);
      SendState(true, cap->GetConfig(), "");
      return;
    }
    if (cap) StopAudio();
    RequestStart();
  }

  void Stop() override {
    std::thread worker;
    std::shared_ptr<audio::Capture> cap;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      worker = std::move(worker_);
      cap = std::move(cap_);
      on_ = false;
    }
    cv_.notify_all();
    if (worker.joinable()) worker.join();
    if (cap) cap->Stop();
  }

 private:
  // Asks the start thread for a capture with the latest settings.
  void RequestStart() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    wanted_ = true;
    start_requested_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || start_requested_; });
      if (stopped_) return;
      start_requested_ = false;
      lock.unlock();
      StartAudio();
      lock.lock();
    }
  }

  // On the start thread.
  void StartAudio() {
    SessionContext::AudioSink out = ctx_.AudioOut();
    audio::Config cfg;
    {
      std::lock_guard lock(mu_);
      if (cap_ || stopped_ || !wanted_ || !out) return;
      starting_ = true;
      cfg = cfg_;
    }
    audio::FrameFn sink = [out](std::vector<uint8_t> packet, int frame_ms) {
      out(ByteView(packet.data(), packet.size()), frame_ms);
    };
    auto started = start_ ? start_(cfg, std::move(sink)) : audio::Capture::Start(cfg, std::move(sink));
    std::shared_ptr<audio::Capture> cap;
    if (started) cap = std::move(*started);
    bool keep = false;
    audio::Config reported;
    {
      std::lock_guard lock(mu_);
      starting_ = false;
      keep = cap && !stopped_ && wanted_;
      if (keep) {
        reported = cap->GetConfig();
        cap_ = cap;
        cfg_ = reported;
        on_ = true;
      }
    }
    if (!started) {
      log::Sessionf(ctx_.Id(), "audio start: {}", started.error());
      SendState(false, {}, started.error().text());
      return;
    }
    if (!keep) {
      // Switched off, or the session ended, while the device was opening.
      cap->Stop();
      return;
    }
    log::Sessionf(ctx_.Id(), "audio started ({}, {}ch, {}ms, {}bps)", cfg.Source, reported.Channels,
                  reported.FrameMs, reported.BitrateBps);
    SendState(true, reported, "");
  }

  void StopAudio() {
    std::shared_ptr<audio::Capture> cap;
    {
      std::lock_guard lock(mu_);
      cap = std::move(cap_);
      on_ = false;
    }
    if (!cap) return;
    cap->Stop();
    SendState(false, {}, "");
  }

  void SendState(bool on, const audio::Config& cfg, const std::string& error) {
    OrderedJson msg;
    msg["t"] = "audio_state";
    msg["on"] = on;
    if (on) msg["cfg"] = audio::ToJson(cfg);
    if (!error.empty()) msg["error"] = error;
    ctx_.SendCtrl(msg);
  }

  SessionContext& ctx_;
  const AudioStarter start_;

  std::mutex mu_;
  std::condition_variable cv_;
  audio::Config cfg_;                    // the last asked for or reported
  std::shared_ptr<audio::Capture> cap_;  // the running capture
  bool on_ = false;                      // cap_ runs
  bool wanted_ = false;                  // the viewer (or admission) wants sound
  bool starting_ = false;                // the start thread is opening a device
  bool start_requested_ = false;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<Subsystem> NewAudioSubsystem(SessionContext& ctx, AudioStarter start) {
  return std::make_shared<AudioSubsystem>(ctx, std::move(start));
}

SubsystemFactory AudioFeature(AudioStarter start) {
  return [start = std::move(start)](SessionContext& ctx) { return NewAudioSubsystem(ctx, start); };
}

}  // namespace orv::session
