#include "internal/signaling/keyed_worker.h"

namespace orv::signaling {

KeyedWorker::KeyedWorker(size_t threads, size_t max_queued) : max_queued_(max_queued) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

KeyedWorker::~KeyedWorker() { Stop(); }

bool KeyedWorker::Post(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queued_ >= max_queued_) return false;
    auto& q = jobs_[key];
    q.push_back(std::move(job));
    ++queued_;
    if (q.size() == 1 && !busy_.contains(key)) ready_.push_back(key);
  }
  cv_.notify_one();
  return true;
}

void KeyedWorker::Stop() {
  // Stop may run on two threads at once (the agent's stop and the end of the
  // read loop): the first joins, the second waits for it. A thread is joined
  // exactly once.
  std::lock_guard stop_lock(stop_mu_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
    ready_.clear();
    queued_ = 0;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void KeyedWorker::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = jobs_.find(key);
    std::function<void()> job = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    busy_.insert(key);
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
    busy_.erase(key);
    if (stopping_) continue;
    if (auto again = jobs_.find(key); again != jobs_.end()) {
      if (again->second.empty()) {
        jobs_.erase(again);
      } else {
        ready_.push_back(key);
        cv_.notify_one();
      }
    }
  }
}

}  // namespace orv::signaling
