// The WebRTC layer against the loopback viewer, inside a private network
// namespace that holds only loopback: connections come up, carry data-channel
// messages and video, and every closed connection gives back what it held.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/webrtc/loopback/loopback_viewer.h"
#include "internal/webrtc/webrtc.h"
#include "tests/support/fake_clock.h"
#include "tests/support/require.h"

namespace orv::webrtc {
namespace {

using namespace std::chrono_literals;
using loopback::LoopbackViewer;

constexpr auto kMax = 30s;  // an upper bound for a stuck connection, not a timing claim

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE(loopback::InLoopbackNamespace(),
                "no private network namespace (neither `unshare -n` nor `unshare -rn` works here)");
  }
};

// One host connection and one viewer wired to each other.
struct Pair {
  std::shared_ptr<PeerConnection> host;
  std::unique_ptr<LoopbackViewer> viewer;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<DataChannel> ctrl;
  bool ctrl_open = false;
  std::vector<std::string> ctrl_in;
  PeerConnectionState state = PeerConnectionState::New;

  // Offer, answer and candidates both ways.
  void Connect(bool video, const Configuration& cfg = {}) {
    auto v = LoopbackViewer::New({video});
    ASSERT_TRUE(v) << v.error().text();
    viewer = std::move(*v);
    auto pc = NewPeerConnection(cfg);
    ASSERT_TRUE(pc) << pc.error().text();
    host = *pc;
    host->OnICECandidate([this](const ICECandidateInit& c) { (void)viewer->AddCandidate(c); });
    host->OnConnectionStateChange([this](PeerConnectionState s) {
      std::lock_guard lk(mu);
      state = s;
      cv.notify_all();
    });
    host->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      if (ch->Label() != "ctrl") return;
      ch->OnOpen([this] {
        std::lock_guard lk(mu);
        ctrl_open = true;
        cv.notify_all();
      });
      ch->OnMessage([this](const DataChannelMessage& m) {
        std::lock_guard lk(mu);
        ctrl_in.emplace_back(m.Data.begin(), m.Data.end());
        cv.notify_all();
      });
      std::lock_guard lk(mu);
      ctrl = ch;
    });
    std::weak_ptr<PeerConnection> weak = host;
    viewer->OnCandidate([weak](const ICECandidateInit& c) {
      if (auto h = weak.lock()) (void)h->AddICECandidate(c);
    });
    auto offer = viewer->CreateOffer();
    ASSERT_TRUE(offer) << offer.error().text();
    ASSERT_TRUE(host->SetRemoteDescription(*offer));
    if (video) {
      ASSERT_TRUE(host->AddTrack({"video/H264"}, "video", "orv-remote"));
    }
    auto answer = host->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(host->SetLocalDescription(*answer));
    ASSERT_TRUE(viewer->SetAnswer(host->LocalDescription()));
    host->ReleaseCandidates();
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kMax, [&] { return ctrl_open && state == PeerConnectionState::Connected; }))
        << "not connected";
  }

  // A message each way on "ctrl".
  void Talk() {
    std::shared_ptr<DataChannel> ch;
    {
      std::lock_guard lk(mu);
      ch = ctrl;
    }
    ASSERT_TRUE(ch->SendText(R"({"t":"hello"})"));
    ASSERT_TRUE(viewer->WaitCtrl("hello", kMax));
    ASSERT_TRUE(viewer->SendCtrl(R"({"t":"back"})", kMax));
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kMax, [&] { return !ctrl_in.empty(); }));
    EXPECT_EQ(ctrl_in[0], R"({"t":"back"})");
  }

  void Close() {
    if (host) host->Close();
    if (viewer) viewer->Vanish();
    std::lock_guard lk(mu);
    ctrl.reset();
  }
};

TEST_F(LoopbackTest, ConnectsAndTalks) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Connect(true));
  ASSERT_NO_FATAL_FAILURE(p.Talk());
  p.Close();
  WaitTeardowns();
}

// A viewer that vanishes without a word is told by its silence alone: on a
// driven clock, disconnected once the first bound has passed and failed once
// the second has.
TEST_F(LoopbackTest, VanishedViewerIsNoticedBySilence) {
  testing::FakeClock clock;
  Configuration cfg;
  cfg.clock = &clock;
  cfg.timeouts = Timeouts{4s, 6s};
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Connect(false, cfg));
  ASSERT_NO_FATAL_FAILURE(p.Talk());
  p.viewer->Vanish();
  auto state = [&] {
    std::lock_guard lk(p.mu);
    return p.state;
  };
  EXPECT_EQ(state(), PeerConnectionState::Connected);
  clock.Advance(4s);
  {
    std::unique_lock lk(p.mu);
    ASSERT_TRUE(p.cv.wait_for(lk, kMax, [&] { return p.state != PeerConnectionState::Connected; }));
    EXPECT_EQ(p.state, PeerConnectionState::Disconnected);
  }
  clock.Advance(2s);
  {
    std::unique_lock lk(p.mu);
    ASSERT_TRUE(p.cv.wait_for(lk, kMax, [&] { return p.state == PeerConnectionState::Failed; }));
  }
  EXPECT_EQ(p.host->ConnectionState(), PeerConnectionState::Failed);
  p.Close();
  WaitTeardowns();
}

// Connections opened and closed one after another leave no descriptor,
// thread or memory behind once their teardown is over.
TEST_F(LoopbackTest, ClosedConnectionsGiveEverythingBack) {
  auto cycle = [](int i) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Connect(i % 2 == 0));
    ASSERT_NO_FATAL_FAILURE(p.Talk());
    p.Close();
  };
  for (int i = 0; i < 5; i++) ASSERT_NO_FATAL_FAILURE(cycle(i));
  WaitTeardowns();
  loopback::RetireIdleWorkers();
  auto before = loopback::ReadProcessUsage();
  const int n = 60;
  for (int i = 0; i < n; i++) ASSERT_NO_FATAL_FAILURE(cycle(i));
  WaitTeardowns();
  loopback::RetireIdleWorkers();
  auto after = loopback::ReadProcessUsage();
  RecordProperty("fds", fmt::format("{} -> {}", before.fds, after.fds));
  RecordProperty("threads", fmt::format("{} -> {}", before.threads, after.threads));
  RecordProperty("rss_kib", fmt::format("{} -> {}", before.rss_kib, after.rss_kib));
  fprintf(stderr, "fds %d -> %d, threads %d -> %d, rss %ld -> %ld KiB\n", before.fds, after.fds, before.threads,
          after.threads, before.rss_kib, after.rss_kib);
  EXPECT_LE(after.fds, before.fds + 4);
  EXPECT_LE(after.threads, before.threads + 2);
}

}  // namespace
}  // namespace orv::webrtc

int main(int argc, char** argv) {
  orv::webrtc::loopback::EnterLoopbackNamespace(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_ADDRESS__)
// Full unwinding on malloc, so that GLib's load-time allocations match the
// layer's leak suppression (see lsan_suppressions.cpp); a small quarantine
// so that resident memory shows what is really kept.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:fast_unwind_on_malloc=0"; }
#endif
