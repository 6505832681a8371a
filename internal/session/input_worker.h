// Applies one viewer's input events on a thread of the session's own, so a
// long text or a slow desktop never holds up the channel that delivers them,
// and remembers which keys and mouse buttons the viewer holds down, so that
// they can be let go when the viewer goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/input/input.h"

namespace orv::session {

class InputWorker {
 public:
  static constexpr size_t kDefaultQueue = 256;

  InputWorker(std::shared_ptr<input::Injector> injector, std::string sid, size_t max_queue = kDefaultQueue);
  // Stops the worker (see Stop).
  ~InputWorker();
  InputWorker(const InputWorker&) = delete;
  InputWorker& operator=(const InputWorker&) = delete;

  // Queues one event, coordinates already in desktop pixels. False when the
  // queue is full (the event is dropped) or the worker has stopped.
  bool Push(input::Event ev);

  // Ends the worker: events still queued are dropped, the thread is joined,
  // and every key and mouse button that this viewer pressed and has not let
  // go is released through the injector. Idempotent; must not run on the
  // worker's own thread.
  void Stop();

 private:
  void run();
  void apply(const input::Event& ev);
  void releaseHeld();

  const std::shared_ptr<input::Injector> inj_;
  const std::string sid_;
  const size_t max_queue_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<input::Event> queue_;
  bool stopping_ = false;
  bool overflow_logged_ = false;
  // Written by the worker thread (and by Stop after it has been joined).
  std::vector<std::string> keys_down_;
  std::vector<int> buttons_down_;
  double last_x_ = 0, last_y_ = 0;

  std::mutex stop_mu_;  // makes Stop idempotent across threads
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace orv::session
