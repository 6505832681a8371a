// Hundreds of real sessions against loopback viewers, through each way a
// session can end: once the first few have warmed the process up, the
// sessions that follow must give back every descriptor and thread they held,
// and resident memory must not grow with their number.
//
// Runs inside a private network namespace with only loopback (the program
// re-executes itself under unshare).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of bytes in live allocations (GCC ships no
// header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "internal/session/soak/soak.h"
#include "internal/webrtc/loopback/loopback_viewer.h"
#include "tests/support/require.h"

namespace orv::session::soak {
namespace {

using webrtc::loopback::ProcessUsage;
using webrtc::loopback::ReadProcessUsage;

// Sessions at a time; a viewer that vanishes keeps its session for the
// silence bound, so those endings run more at once.
int Parallel(Ending e) { return e == Ending::Vanish || e == Ending::Lockout ? 16 : 8; }
constexpr int kSessions = 200;
constexpr int kFdSlack = 4;
constexpr int kThreadSlack = 2;
// Resident memory may still rise over the first sessions while the allocators
// (and the sanitizer's) grow their pools; over the second hundred it must stay
// well below what a leak looks like: a session that kept its pipeline kept
// about 1.3 MB, 130 MB a hundred. The sanitizer's allocator keeps freed chunks
// in its size classes and rarely hands pages back, so its resident figure
// wanders with how many sessions overlapped; there the live heap, which it
// counts exactly, is held to the tighter bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSecondHundredSlackKiB = 64 * 1024;
constexpr long kLiveHeapSlackKiB = 16 * 1024;
long LiveHeapKiB() { return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024); }
#else
constexpr long kSecondHundredSlackKiB = 32 * 1024;
#endif

class SessionSoak : public ::testing::TestWithParam<Ending> {
 protected:
  void SetUp() override {
    ORV_REQUIRE(webrtc::loopback::InLoopbackNamespace(),
                "no private network namespace (neither `unshare -n` nor `unshare -rn` works here); "
                "WebRTC sessions only run where traffic cannot leave loopback");
  }
};

std::string Show(const ProcessUsage& u) {
  return fmt::format("{} descriptors, {} threads, {} KiB resident", u.fds, u.threads, u.rss_kib);
}

TEST_P(SessionSoak, ClosedSessionsGiveBackWhatTheyHeld) {
  const Ending ending = GetParam();
  RigOptions opt;
  opt.parallel = Parallel(ending);
  const int warm_up = opt.parallel;
  Rig rig(opt);
  ASSERT_TRUE(rig.Run(ending, warm_up)) << "warm-up";
  ASSERT_TRUE(rig.WaitReleased());
  const ProcessUsage warm = ReadProcessUsage();
  const std::string warm_threads = webrtc::loopback::ThreadNames();

  // Half way, to tell growth with the count from a one-off step.
  auto half = rig.Run(ending, kSessions / 2);
  ASSERT_TRUE(half) << half.error().text();
  ASSERT_TRUE(rig.WaitReleased());
  const ProcessUsage mid = ReadProcessUsage();
#if defined(__SANITIZE_ADDRESS__)
  const long mid_heap = LiveHeapKiB();
#endif
  auto rest = rig.Run(ending, kSessions - kSessions / 2);
  ASSERT_TRUE(rest) << rest.error().text();
  auto released = rig.WaitReleased();
  ASSERT_TRUE(released) << released.error().text();
  const ProcessUsage end = ReadProcessUsage();

  RecordProperty("after_warm_up", Show(warm));
  RecordProperty("after_half", Show(mid));
  RecordProperty("after_all", Show(end));
  fprintf(stderr, "%s: after %d sessions: %s; after %d more: %s; after %d more: %s\n",
          std::string(EndingName(ending)).c_str(), warm_up, Show(warm).c_str(), kSessions / 2, Show(mid).c_str(),
          kSessions - kSessions / 2, Show(end).c_str());

  EXPECT_LE(end.fds, warm.fds + kFdSlack) << "descriptors kept by closed sessions";
  EXPECT_LE(end.threads, warm.threads + kThreadSlack)
      << "threads kept by closed sessions: now " << webrtc::loopback::ThreadNames() << "; after the warm-up "
      << warm_threads;
  EXPECT_LE(end.rss_kib, mid.rss_kib + kSecondHundredSlackKiB)
      << "resident memory grows with the number of sessions";
#if defined(__SANITIZE_ADDRESS__)
  const long end_heap = LiveHeapKiB();
  fprintf(stderr, "%s: live heap %ld KiB after the first hundred, %ld KiB after the second\n",
          std::string(EndingName(ending)).c_str(), mid_heap, end_heap);
  EXPECT_LE(end_heap, mid_heap + kLiveHeapSlackKiB) << "live heap grows with the number of sessions";
#endif
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionSoak,
                         ::testing::Values(Ending::Bye, Ending::Vanish, Ending::FailedAuth, Ending::Lockout,
                                           Ending::NeverConnected, Ending::CloseDuringAnswer, Ending::Shutdown),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return std::string(EndingName(info.param));
                         });

}  // namespace
}  // namespace orv::session::soak

namespace {

// A case that has not ended long after the slowest seen prints every thread's
// stack and aborts, so that a rare hang leaves a trace instead of a bare
// time-out of the test runner.
void WatchForHang(std::chrono::seconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    fprintf(stderr, "soak: no end after %lld s; the threads:\n", static_cast<long long>(limit.count()));
    const std::string cmd = fmt::format(
        "gdb -p {} -batch -ex 'thread apply all bt 30' 2>&1 || "
        "for t in /proc/{}/task/*; do echo \"$t $(cat $t/comm) $(cat $t/wchan)\"; done",
        ::getpid(), ::getpid());
    (void)std::system(cmd.c_str());
    std::abort();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  orv::webrtc::loopback::EnterLoopbackNamespace(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // ctest gives each case 900 s; a case takes 70 s or so.
  WatchForHang(std::chrono::seconds(600));
  return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_ADDRESS__)
// A small quarantine, so that freed memory comes back and resident memory
// shows what is really kept; full unwinding on malloc, so that GLib's
// load-time allocations match the WebRTC layer's leak suppression.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:fast_unwind_on_malloc=0"; }
#endif
