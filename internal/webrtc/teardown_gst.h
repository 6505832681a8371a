// The layer's teardown thread. Pipelines are stopped here, never on a thread
// of the stack: stopping webrtcbin joins its threads, so doing it from one of
// them hangs. The thread runs while there is work and ends when the queue is
// empty; the next job starts a new one, and WaitIdle joins the last, so
// nothing of it stays behind once the teardowns are over.
//
// Threading: Post and WaitIdle from any thread; jobs run one at a time in
// the order posted. A job must not call WaitIdle.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orv::webrtc {

class TeardownThread {
 public:
  // The one of the process (used until the process ends).
  static TeardownThread& Get();
  void Post(std::function<void()> job);
  // Until every job posted so far has run and the thread has ended.
  void WaitIdle();

 private:
  TeardownThread() = default;
  void Run();

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace orv::webrtc
