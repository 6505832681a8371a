#include "cmd/orv-remote-host/host_process.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace orv::agent {
namespace {

using orv::testing::WaitUntil;

// Records starts and stops in one journal.
class Recorder final : public Part {
 public:
  Recorder(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}
  std::string_view Name() const override { return name_; }
  void Start() override { journal_->push_back("start " + name_); }
  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    journal_->push_back("stop " + name_);
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  bool stopped_ = false;
};

TEST(HostProcess, PartsStartInOrderAndStopInReverseOnce) {
  std::vector<std::string> journal;
  {
    HostProcess host;
    host.Start(std::make_unique<Recorder>("a", &journal));
    host.Start(std::make_unique<Recorder>("b", &journal));
    host.Start(std::make_unique<Recorder>("c", &journal));
    std::thread asker([&] {
      host.RequestStop(3);
      host.RequestStop(7);  // the first request's status counts
    });
    EXPECT_EQ(host.Run(), 3);
    asker.join();
    EXPECT_TRUE(host.StopToken().stop_requested());
  }  // the destructor stops nothing twice
  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
}

TEST(HostProcess, ALoopPartEndsOnItsStopTokenAndTheDestructorStopsWhatRuns) {
  std::atomic<bool> running{false}, ended{false};
  {
    HostProcess host;
    host.Start(std::make_unique<LoopPart>("loop", [&](std::stop_token stop) {
      running = true;
      while (!stop.stop_requested()) std::this_thread::yield();
      ended = true;
    }));
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace orv::agent
