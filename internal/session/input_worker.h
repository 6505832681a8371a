// Applies one viewer's input events on a thread of the session's own, so a
// long text or a slow desktop never holds up the channel that delivers them.
// Keys and buttons are pressed on the worker's behalf (its own owner token),
// so the injector knows what this viewer holds down and lets go of it when
// the worker stops (Injector::ReleaseAll): the injector is the one place that
// tracks held keys, and a key another viewer also holds stays down.
//
// Threads: Push from the WebRTC callback thread (the "input" channel); the
// events are applied on the worker's own thread; Stop from any other thread.
// mu_ guards the queue and the stopping flag; stop_mu_ makes Stop idempotent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/input/input.h"

namespace orv::session {

class InputWorker {
 public:
  static constexpr size_t kDefaultQueue = 256;

  // allowed: asked on the worker's thread before each event is applied; an
  // event it refuses is dropped (empty: every event is applied). Lets a
  // withdrawn right reach events already queued.
  InputWorker(std::shared_ptr<input::Injector> injector, std::string sid, size_t max_queue = kDefaultQueue,
              std::function<bool()> allowed = {});
  // Stops the worker (see Stop).
  ~InputWorker();
  InputWorker(const InputWorker&) = delete;
  InputWorker& operator=(const InputWorker&) = delete;

  // Queues one event, coordinates already in desktop pixels. False when the
  // queue is full (the event is dropped) or the worker has stopped.
  bool Push(input::Event ev);

  // Ends the worker: events still queued are dropped, the thread is joined,
  // and every key and mouse button that this viewer pressed and has not let
  // go is released through the injector (ReleaseAll of this worker's owner).
  // Idempotent; must not run on the worker's own thread.
  void Stop();

 private:
  void run();
  // The token this worker presses keys under: unique among live workers.
  input::Owner owner() const { return reinterpret_cast<uintptr_t>(this); }

  const std::shared_ptr<input::Injector> inj_;
  const std::string sid_;
  const size_t max_queue_;
  const std::function<bool()> allowed_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<input::Event> queue_;
  bool stopping_ = false;
  bool overflow_logged_ = false;

  std::mutex stop_mu_;  // makes Stop idempotent across threads
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace orv::session
