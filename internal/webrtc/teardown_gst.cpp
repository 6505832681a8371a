#include "internal/webrtc/teardown_gst.h"

#include "internal/webrtc/webrtc.h"

namespace orv::webrtc {

TeardownThread& TeardownThread::Get() {
  static TeardownThread* t = new TeardownThread();  // jobs may be posted until the process ends
  return *t;
}

void TeardownThread::Post(std::function<void()> job) {
  std::thread ended;
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
    ended = std::move(thread_);  // a former run that has finished
    thread_ = std::thread([this] { Run(); });
  }
  if (ended.joinable()) ended.join();
}

void TeardownThread::WaitIdle() {
  std::thread last;
  {
    std::unique_lock lk(mu_);
    idle_cv_.wait(lk, [&] { return jobs_.empty() && !running_; });
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

void TeardownThread::Run() {
  std::unique_lock lk(mu_);
  while (!jobs_.empty()) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
  running_ = false;
  idle_cv_.notify_all();
}

void WaitTeardowns() { TeardownThread::Get().WaitIdle(); }

void OnTeardownThread(std::function<void()> job) { TeardownThread::Get().Post(std::move(job)); }

}  // namespace orv::webrtc
