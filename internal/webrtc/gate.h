// Every callback from a peer connection to its owner passes a Gate. Closing
// the gate stops new callbacks and waits for the ones running on other
// threads (not for one on the closing thread itself, which is inside a
// callback and returns to it).
//
// Threading: any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::webrtc {

class Gate {
 public:
  // Runs `f` unless the gate is closed.
  template <typename F>
  void Call(F&& f) {
    if (!Enter()) return;
    f();
    Leave();
  }
  // True on a thread running a callback.
  bool InCallback() {
    std::lock_guard lk(mu_);
    return std::find(threads_.begin(), threads_.end(), std::this_thread::get_id()) != threads_.end();
  }
  void CloseAndWait() {
    std::unique_lock lk(mu_);
    closed_ = true;
    auto self = std::this_thread::get_id();
    if (std::find(threads_.begin(), threads_.end(), self) != threads_.end()) return;
    cv_.wait(lk, [&] { return threads_.empty(); });
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    threads_.push_back(std::this_thread::get_id());
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    auto it = std::find(threads_.begin(), threads_.end(), std::this_thread::get_id());
    if (it != threads_.end()) threads_.erase(it);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::thread::id> threads_;  // one entry per running callback
};

}  // namespace orv::webrtc
