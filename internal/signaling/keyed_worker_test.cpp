#include "internal/signaling/keyed_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace orv::signaling {
namespace {

using namespace std::chrono_literals;

// The agent's stop and the end of the read loop both stop the worker, at the
// same moment, while a job runs: each call returns once the job has ended,
// and no thread is joined twice.
TEST(KeyedWorker, ConcurrentStopsJoinOnce) {
  for (int round = 0; round < 50; ++round) {
    KeyedWorker w(4, 16);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> job_done{false};
    std::latch started(1);
    ASSERT_TRUE(w.Post("a", [&] {
      started.count_down();
      released.wait();
      job_done = true;
    }));
    started.wait();
    std::latch go(2);
    std::atomic<int> returned{0};
    auto stopper = [&] {
      go.arrive_and_wait();
      w.Stop();
      EXPECT_TRUE(job_done.load()) << "Stop returned before the running job ended";
      ++returned;
    };
    std::thread a(stopper), b(stopper);
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(returned.load(), 0);
    release.set_value();
    a.join();
    b.join();
    ASSERT_EQ(returned.load(), 2);
    EXPECT_FALSE(w.Post("a", [] {})) << "a stopped worker takes no jobs";
  }
}

}  // namespace
}  // namespace orv::signaling
