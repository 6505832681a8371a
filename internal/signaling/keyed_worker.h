// Runs jobs off a reading thread: jobs under one key run one at a time in the
// order they were posted; jobs under different keys run side by side on a
// fixed, small set of threads. The queue is bounded.
//
// Threading: Post and Stop from any thread (Stop not from a job); jobs run on
// the worker's own threads. mu_ guards the queues and the thread list.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::signaling {

class KeyedWorker {
 public:
  // `threads` jobs at most at once; `max_queued` jobs waiting at most.
  KeyedWorker(size_t threads, size_t max_queued);
  // Stops: see Stop.
  ~KeyedWorker();
  KeyedWorker(const KeyedWorker&) = delete;
  KeyedWorker& operator=(const KeyedWorker&) = delete;

  // False (and the job is dropped) when the queue is full or the worker stopped.
  bool Post(const std::string& key, std::function<void()> job);

  // Drops the jobs not yet started, waits for those running and joins the
  // threads. Idempotent, and safe on several threads at once: each call
  // returns once the threads have ended.
  void Stop();

 private:
  void Loop();

  const size_t max_queued_;
  // Held by Stop while it joins, so that concurrent Stops join once.
  std::mutex stop_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  size_t queued_ = 0;
  // The jobs waiting under each key; a key is in ready_ while it has jobs and
  // none of its jobs runs, in busy_ while one runs.
  std::map<std::string, std::deque<std::function<void()>>> jobs_;
  std::deque<std::string> ready_;
  std::set<std::string> busy_;
  std::vector<std::thread> threads_;
};

}  // namespace orv::signaling
