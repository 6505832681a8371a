#include "internal/session/input_worker.h"

#include "internal/base/log.h"

namespace orv::session {

InputWorker::InputWorker(std::shared_ptr<input::Injector> injector, std::string sid, size_t max_queue,
                         std::function<bool()> allowed)
    : inj_(std::move(injector)), sid_(std::move(sid)), max_queue_(max_queue), allowed_(std::move(allowed)) {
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
    if (allowed_ && !allowed_()) continue;
    if (inj_) input::Handle(*inj_, ev, owner());
  }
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
  if (inj_) inj_->ReleaseAll(owner());
}

}  // namespace orv::session
