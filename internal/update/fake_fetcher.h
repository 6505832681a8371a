// A Fetcher that answers from a table of addresses, for tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/update/update.h"

namespace orv::update {

// Threading: any thread; the table and the record are guarded.
class FakeFetcher final : public Fetcher {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // Set: the transfer fails with this text after the body was delivered
    // (a connection cut mid-download).
    std::optional<std::string> error;
  };

  void Set(const std::string& url, Reply r) {
    std::lock_guard lock(mu_);
    replies_[url] = std::move(r);
  }
  // Forgets the table and the record.
  void Reset() {
    std::lock_guard lock(mu_);
    replies_.clear();
    requested_.clear();
  }
  std::vector<std::string> Requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

  Result<int> Get(const std::string& url, std::chrono::milliseconds, std::stop_token,
                  const std::function<bool(std::string_view)>& sink) override {
    Reply r;
    {
      std::lock_guard lock(mu_);
      requested_.push_back(url);
      auto it = replies_.find(url);
      if (it == replies_.end()) return Fail("GET \"" + url + "\": connection refused");
      r = it->second;
    }
    // Delivered in pieces, as a network transfer would be.
    std::string_view rest = r.body;
    while (!rest.empty()) {
      std::string_view piece = rest.substr(0, 1000);
      rest.remove_prefix(piece.size());
      if (!sink(piece)) return r.status;
    }
    if (r.error) return Fail(*r.error);
    return r.status;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requested_;
};

}  // namespace orv::update
