#include "internal/session/pending.h"

namespace orv::session {

// Seats may outlive the limit that handed them out.
struct PendingLimit::Seat::Count {
  std::mutex mu;
  int taken = 0;
};

void PendingLimit::Seat::Release() {
  if (released_.exchange(true)) return;
  std::lock_guard lock(count_->mu);
  --count_->taken;
}

PendingLimit::PendingLimit(int max) : max_(max), count_(std::make_shared<Seat::Count>()) {}

std::shared_ptr<PendingLimit::Seat> PendingLimit::TryTake() {
  {
    std::lock_guard lock(count_->mu);
    if (count_->taken >= max_) return nullptr;
    ++count_->taken;
  }
  return std::shared_ptr<Seat>(new Seat(count_));
}

int PendingLimit::Taken() const {
  std::lock_guard lock(count_->mu);
  return count_->taken;
}

}  // namespace orv::session
