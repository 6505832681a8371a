// The PulseAudio device against a private sound server with a null sink:
// what pacat plays into the sink comes back through the "system" capture.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "internal/audio/audio.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace orv::audio {
namespace {

bool Have(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void Reap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A sound server of the test's own, reached through PULSE_SERVER.
class PulseDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE(Have("pulseaudio") && Have("pacat"), "pulseaudio and pacat are not installed");
    socket_ = dir_.file("native");
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    server_ = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--log-target=file:" + dir_.file("pulse.log"),
                     "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                     "-L", "module-null-sink sink_name=orvtest rate=48000"});
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return std::filesystem::exists(socket_); }))
        << "the sound server did not start";
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  }
  void TearDown() override {
    Reap(player_);
    Reap(server_);
    unsetenv("PULSE_SERVER");
  }

  // Plays a 440 Hz tone on the left channel into the sink, for twenty seconds.
  void PlayTone() {
    const std::string raw = dir_.file("tone.raw");
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < 48000 * 20; ++i) {
      const int16_t l = int16_t(12000 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
      const int16_t r = 0;
      out.write(reinterpret_cast<const char*>(&l), 2);
      out.write(reinterpret_cast<const char*>(&r), 2);
    }
    out.close();
    player_ = Spawn({"pacat", "--playback", "--format=s16le", "--rate=48000", "--channels=2",
                     "--device=orvtest", "--server=unix:" + socket_, raw});
    ASSERT_GT(player_, 0);
  }

  orv::testing::TempDir dir_;
  std::string socket_;
  pid_t server_ = -1;
  pid_t player_ = -1;
};

TEST_F(PulseDeviceTest, SystemCaptureRecordsWhatTheDevicePlays) {
  PlayTone();
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  auto cap = Capture::Start({"system", 2, 20, 128000}, [&](std::vector<uint8_t> p, int ms) {
    EXPECT_EQ(ms, 20);
    std::lock_guard lock(mu);
    packets.push_back(std::move(p));
  });
  ASSERT_TRUE(cap) << cap.error().text();
  // Two seconds of sound.
  ASSERT_TRUE(orv::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return packets.size() >= 100;
  }));
  (*cap)->Stop();

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<int16_t> pcm;
  for (const auto& p : packets) {
    std::vector<int16_t> out(5760 * 2);
    const int n = opus_decode(dec, p.data(), opus_int32(p.size()), out.data(), 5760, 0);
    ASSERT_EQ(n, 960);
    pcm.insert(pcm.end(), out.begin(), out.begin() + n * 2);
  }
  opus_decoder_destroy(dec);
  // The last second: the player has surely started by then.
  const size_t frames = pcm.size() / 2, from = frames - 48000;
  int crossings = 0;
  double left = 0, right = 0;
  for (size_t i = from; i < frames; ++i) {
    if (pcm[(i - 1) * 2] < 0 && pcm[i * 2] >= 0) ++crossings;
    left += std::abs(double(pcm[i * 2]));
    right += std::abs(double(pcm[i * 2 + 1]));
  }
  EXPECT_NEAR(crossings, 440, 6);
  EXPECT_GT(left / 48000, 3000);
  EXPECT_LT(right, left / 20);
}

TEST_F(PulseDeviceTest, MicrophoneCaptureRecordsTheDefaultInput) {
  // The null sink's monitor is the server's only source, so the default one.
  PlayTone();
  std::atomic<int> count{0};
  auto cap = Capture::Start({"mic", 1, 10, 32000}, [&](std::vector<uint8_t>, int ms) {
    EXPECT_EQ(ms, 10);
    ++count;
  });
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_EQ((*cap)->GetConfig(), (Config{"mic", 1, 10, 32000}));
  EXPECT_TRUE(orv::testing::WaitUntil([&] { return count >= 50; }));
}

TEST_F(PulseDeviceTest, NoSoundServerIsAClearError) {
  setenv("PULSE_SERVER", ("unix:" + dir_.file("absent")).c_str(), 1);
  auto cap = Capture::Start({}, [](std::vector<uint8_t>, int) {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().text().rfind("pulseaudio: connect: ", 0), 0u) << cap.error().text();
}

TEST_F(PulseDeviceTest, ASoundServerThatGoesAwayStopsTheSoundButNotTheAgent) {
  std::atomic<int> count{0};
  auto cap = Capture::Start({}, [&](std::vector<uint8_t>, int) { ++count; });
  ASSERT_TRUE(cap) << cap.error().text();
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return count >= 5; }));
  Reap(server_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*cap)->Stop();
}

}  // namespace
}  // namespace orv::audio
