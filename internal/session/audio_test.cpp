#include "internal/session/audio.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/audio/fake_device.h"
#include "internal/base/json.h"
#include "tests/support/wait.h"

namespace orv::session {
namespace {

class RecordingTrack final : public webrtc::TrackLocalStaticSample {
 public:
  const std::string& ID() const override { return id_; }
  const std::string& StreamID() const override { return stream_; }
  const std::string& Kind() const override { return kind_; }
  Status WriteSample(ByteView data, std::chrono::microseconds d) override {
    std::lock_guard lock(mu_);
    ++samples_;
    durations_.push_back(d);
    (void)data;
    return {};
  }
  int Samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  std::vector<std::chrono::microseconds> Durations() {
    std::lock_guard lock(mu_);
    return durations_;
  }

 private:
  std::string id_ = "audio", stream_ = "orv-remote", kind_ = "audio";
  std::mutex mu_;
  int samples_ = 0;
  std::vector<std::chrono::microseconds> durations_;
};

// The session as the subsystem sees it: the control messages it sends.
class FakeContext final : public SessionContext {
 public:
  const std::string& Id() const override { return id_; }
  void SendCtrl(const OrderedJson& msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(DumpCompact(msg));
  }
  void CloseSoon() override {}
  bool Allowed(uint32_t) const override { return true; }
  std::shared_ptr<webrtc::TrackLocalStaticSample> AudioTrack() const override { return track; }
  audio::Config AudioSettings() const override { return {"system", 2, 20, 96000}; }

  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool WaitSent(size_t n) {
    return orv::testing::WaitUntil([&] { return Sent().size() >= n; });
  }

  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();

 private:
  std::string id_ = "s1";
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// Captures over fake sound devices; a start can be held open to make it slow.
struct Starter {
  audio::FakeDevices devs;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int calls = 0;
  AudioStarter Fn() {
    return [this](audio::Config cfg, audio::FrameFn fn) {
      {
        std::unique_lock lock(mu);
        ++calls;
        cv.wait(lock, [&] { return !hold; });
      }
      return audio::Capture::Start(cfg, std::move(fn), devs.Opener());
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

constexpr const char* kOnSystem96 =
    R"({"t":"audio_state","on":true,"cfg":{"source":"system","channels":2,"frame_ms":20,"bitrate":96000}})";
constexpr const char* kOff = R"({"t":"audio_state","on":false})";

TEST(SessionAudio, AdmissionStartsTheSoundAndPacketsReachTheTrack) {
  FakeContext ctx;
  Starter st;
  auto sub = NewAudioSubsystem(ctx, st.Fn());
  sub->OnAdmitted();
  ASSERT_TRUE(ctx.WaitSent(1));
  EXPECT_EQ(ctx.Sent()[0], kOnSystem96);
  st.devs.PushSamples(std::vector<int16_t>(1920 * 3, 100));
  EXPECT_EQ(ctx.track->Samples(), 3);
  for (auto d : ctx.track->Durations()) EXPECT_EQ(d, std::chrono::milliseconds(20));
  sub->Stop();
  EXPECT_EQ(st.devs.Open(), 0);
  // Closing the session sends nothing more.
  EXPECT_EQ(ctx.Sent().size(), 1u);
}

TEST(SessionAudio, RequestsChangeTheBitRateInPlaceAndRestartForAnotherSource) {
  FakeContext ctx;
  Starter st;
  auto sub = NewAudioSubsystem(ctx, st.Fn());
  sub->OnAdmitted();
  ASSERT_TRUE(ctx.WaitSent(1));

  sub->OnControl("audio", R"({"t":"audio","bitrate":64000})");
  ASSERT_EQ(ctx.Sent().size(), 2u);
  EXPECT_EQ(ctx.Sent()[1],
            R"({"t":"audio_state","on":true,"cfg":{"source":"system","channels":2,"frame_ms":20,"bitrate":64000}})");
  EXPECT_EQ(st.Calls(), 1);

  sub->OnControl("audio", R"({"t":"audio","source":"mic","channels":1})");
  ASSERT_TRUE(ctx.WaitSent(4));
  EXPECT_EQ(ctx.Sent()[2], kOff);
  EXPECT_EQ(ctx.Sent()[3],
            R"({"t":"audio_state","on":true,"cfg":{"source":"mic","channels":1,"frame_ms":20,"bitrate":64000}})");
  EXPECT_EQ(st.Calls(), 2);
  EXPECT_EQ(st.devs.Open(), 1);
  EXPECT_FALSE(st.devs.LastParams()->Loopback);

  // Off stops it; off again, and settings while off, send nothing.
  sub->OnControl("audio", R"({"t":"audio","on":false})");
  sub->OnControl("audio", R"({"t":"audio","on":false})");
  sub->OnControl("audio", R"({"t":"audio","bitrate":32000})");
  EXPECT_EQ(ctx.Sent().size(), 5u);
  EXPECT_EQ(ctx.Sent()[4], kOff);
  EXPECT_EQ(st.devs.Open(), 0);
  // On again starts from the settings recorded meanwhile.
  sub->OnControl("audio", R"({"t":"audio","on":true})");
  ASSERT_TRUE(ctx.WaitSent(6));
  EXPECT_EQ(ctx.Sent()[5],
            R"({"t":"audio_state","on":true,"cfg":{"source":"mic","channels":1,"frame_ms":20,"bitrate":32000}})");
  sub->Stop();
}

TEST(SessionAudio, WithoutATrackRequestsGetNoAnswer) {
  FakeContext ctx;
  ctx.track = nullptr;
  Starter st;
  auto sub = NewAudioSubsystem(ctx, st.Fn());
  sub->OnAdmitted();
  sub->OnControl("audio", R"({"t":"audio","on":true})");
  sub->OnControl("audio", R"({"t":"audio","on":false})");
  sub->OnControl("audio", R"({"t":"audio","on":1, "bitrate":"x"})");
  sub->OnControl("audio", R"([1,2)");
  sub->Stop();
  EXPECT_EQ(st.Calls(), 0);
  EXPECT_TRUE(ctx.Sent().empty());
}

TEST(SessionAudio, ADeviceThatCannotOpenIsReportedAndMayBeRetried) {
  FakeContext ctx;
  Starter st;
  st.devs.FailWith("pulseaudio: connect: Connection refused");
  auto sub = NewAudioSubsystem(ctx, st.Fn());
  sub->OnAdmitted();
  ASSERT_TRUE(ctx.WaitSent(1));
  EXPECT_EQ(ctx.Sent()[0], R"({"t":"audio_state","on":false,"error":"pulseaudio: connect: Connection refused"})");
  // The viewer tries again once the device is there.
  st.devs.Succeed();
  sub->OnControl("audio", R"({"t":"audio","on":true})");
  ASSERT_TRUE(ctx.WaitSent(2));
  EXPECT_EQ(ctx.Sent()[1], kOnSystem96);
  sub->Stop();
}

TEST(SessionAudio, OverlappingStartsOpenOneCaptureAndAStopDuringAStartDiscardsIt) {
  FakeContext ctx;
  Starter st;
  st.hold = true;
  auto sub = NewAudioSubsystem(ctx, st.Fn());
  sub->OnAdmitted();
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return st.Calls() == 1; }));
  // While the device opens, the viewer asks for sound too.
  sub->OnControl("audio", R"({"t":"audio","on":true})");
  st.Release();
  ASSERT_TRUE(ctx.WaitSent(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(st.Calls(), 1);
  EXPECT_EQ(st.devs.Open(), 1);
  EXPECT_EQ(ctx.Sent(), (std::vector<std::string>{kOnSystem96}));
  sub->Stop();

  // The session closes while a device is opening: the capture is stopped
  // and nothing is sent.
  FakeContext ctx2;
  Starter st2;
  st2.hold = true;
  auto sub2 = NewAudioSubsystem(ctx2, st2.Fn());
  sub2->OnAdmitted();
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return st2.Calls() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { sub2->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  st2.Release();
  stopped.get();
  EXPECT_EQ(st2.devs.Open(), 0);
  EXPECT_TRUE(ctx2.Sent().empty());
}

}  // namespace
}  // namespace orv::session
