#include "internal/session/input_worker.h"

#include <algorithm>

#include "internal/base/log.h"

namespace orv::session {

InputWorker::InputWorker(std::shared_ptr<input::Injector> injector, std::string sid, size_t max_queue)
    : inj_(std::move(injector)), sid_(std::move(sid)), max_queue_(max_queue) {
  thread_ = std::thread([this] { run(); });
}

InputWorker::~InputWorker() { Stop(); }

bool InputWorker::Push(input::Event ev) {
  bool log_overflow = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (queue_.size() >= max_queue_) {
      log_overflow = !overflow_logged_;
      overflow_logged_ = true;
    } else {
      overflow_logged_ = false;
      queue_.push_back(std::move(ev));
    }
  }
  if (log_overflow) {
    log::Sessionf(sid_, "input: {} events waiting, dropping input", max_queue_);
    return false;
  }
  cv_.notify_one();
  return true;
}

void InputWorker::run() {
  for (;;) {
    input::Event ev;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      ev = std::move(queue_.front());
      queue_.pop_front();
    }
    apply(ev);
  }
}

void InputWorker::apply(const input::Event& ev) {
  if (ev.T == "kd") {
    if (std::find(keys_down_.begin(), keys_down_.end(), ev.Code) == keys_down_.end()) keys_down_.push_back(ev.Code);
  } else if (ev.T == "ku") {
    std::erase(keys_down_, ev.Code);
  } else if (ev.T == "md") {
    if (std::find(buttons_down_.begin(), buttons_down_.end(), ev.B) == buttons_down_.end())
      buttons_down_.push_back(ev.B);
  } else if (ev.T == "mu") {
    std::erase(buttons_down_, ev.B);
  }
  if (ev.T == "mm" || ev.T == "md" || ev.T == "mu" || ev.T == "wh") {
    last_x_ = ev.X;
    last_y_ = ev.Y;
  }
  if (inj_) input::Handle(*inj_, ev);
}

void InputWorker::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  releaseHeld();
}

void InputWorker::releaseHeld() {
  if (!inj_) return;
  // Let go in the reverse order of pressing, as a person would.
  for (auto it = keys_down_.rbegin(); it != keys_down_.rend(); ++it) inj_->Key(*it, false);
  if (!buttons_down_.empty()) {
    // Buttons go up where the pointer is now, so the release does not move it.
    auto pos = inj_->CursorPos();
    const double x = pos.OK ? pos.X : last_x_, y = pos.OK ? pos.Y : last_y_;
    for (auto it = buttons_down_.rbegin(); it != buttons_down_.rend(); ++it) inj_->MouseButton(*it, false, x, y);
  }
  keys_down_.clear();
  buttons_down_.clear();
}

}  // namespace orv::session
