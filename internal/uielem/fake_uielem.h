// A scripted OsCollector for tests: returns the elements (or the error) it
// was given and records the queries it saw.
#pragma once

#include <mutex>
#include <vector>

#include "internal/uielem/uielem.h"

namespace orv::uielem {

// Threads: any; the recorded queries are guarded by a mutex.
class FakeOsCollector final : public OsCollector {
 public:
  explicit FakeOsCollector(Result<std::vector<Element>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<Element>> Collect(const Query& q) override {
    std::lock_guard lock(mu_);
    queries_.push_back(q);
    return answer_;
  }
  std::vector<Query> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  std::mutex mu_;
  Result<std::vector<Element>> answer_;
  std::vector<Query> queries_;
};

}  // namespace orv::uielem
