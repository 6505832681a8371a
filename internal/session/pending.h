// A cap on the sessions that are not admitted yet, shared by the whole agent:
// every viewer that has offered but not proved itself holds a seat, so a
// flood of offers cannot pile up peer connections without bound.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace orv::session {

class PendingLimit {
 public:
  static constexpr int kDefaultMax = 16;

  // One session's place among the sessions not yet admitted. It is given back
  // once, by the first Release (admission or close) or when the last
  // reference goes.
  class Seat {
   public:
    ~Seat() { Release(); }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    // Idempotent and safe from any thread.
    void Release();

   private:
    friend class PendingLimit;
    struct Count;
    explicit Seat(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    std::shared_ptr<Count> count_;
    std::atomic<bool> released_{false};
  };

  explicit PendingLimit(int max = kDefaultMax);

  // A seat, or null when all of them are taken.
  std::shared_ptr<Seat> TryTake();
  int Taken() const;
  int Max() const { return max_; }

 private:
  const int max_;
  std::shared_ptr<Seat::Count> count_;
};

}  // namespace orv::session
