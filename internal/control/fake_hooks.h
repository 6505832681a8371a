// Hooks for tests: each call is recorded as one line ("SetPerm s1 1 0 1"),
// the status and the pending requests are whatever the test sets, and any
// hook can be made to fail with a given message.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/control/hooks.h"

namespace orv::control::testing {

class FakeHooks {
 public:
  // The hooks, bound to this object, which must outlive every user of them.
  Hooks hooks() {
    Hooks h;
    h.Status = [this] {
      std::lock_guard lock(mu_);
      ++status_calls_;
      return status_;
    };
    h.RotatePasscode = [this] {
      record("RotatePasscode");
      return std::string("654321");
    };
    h.SetFixed = [this](const std::string& p) { return outcome("SetFixed", fmt::format("SetFixed {}", p)); };
    h.SetPasscodeMode = [this](const std::string& m) {
      return outcome("SetPasscodeMode", fmt::format("SetPasscodeMode {}", m));
    };
    h.SetQuality = [this](int64_t fps, double scale, int64_t kbps) {
      return outcome("SetQuality", fmt::format("SetQuality {} {} {}", fps, scale, kbps));
    };
    h.SetAudio = [this](bool on, const std::string& src) {
      return outcome("SetAudio", fmt::format("SetAudio {:d} {}", on, src));
    };
    h.SetSharing = [this](bool on) { return outcome("SetSharing", fmt::format("SetSharing {:d}", on)); };
    h.SetName = [this](const std::string& n) { return outcome("SetName", fmt::format("SetName {}", n)); };
    h.Disconnect = [this](const std::string& sid) { return outcome("Disconnect", fmt::format("Disconnect {}", sid)); };
    h.SetPerm = [this](const std::string& sid, bool input, bool clip, bool files) {
      return outcome("SetPerm", fmt::format("SetPerm {} {:d} {:d} {:d}", sid, input, clip, files));
    };
    h.ShowPanel = [this] { record("ShowPanel"); };
    h.SetNoticeBar = [this](bool on) { return outcome("SetNoticeBar", fmt::format("SetNoticeBar {:d}", on)); };
    h.SetAllowAsk = [this](bool on) { return outcome("SetAllowAsk", fmt::format("SetAllowAsk {:d}", on)); };
    h.AddController = [this](const std::string& label, const std::string& pub) {
      return outcome("AddController", fmt::format("AddController {}|{}", label, pub));
    };
    h.RemoveController = [this](const std::string& pub) {
      return outcome("RemoveController", fmt::format("RemoveController {}", pub));
    };
    h.AcceptEula = [this] { return outcome("AcceptEula", "AcceptEula"); };
    h.PendingAsks = [this] {
      std::lock_guard lock(mu_);
      return asks_;
    };
    h.AnswerAsk = [this](const std::string& sid, bool allow) {
      record(fmt::format("AnswerAsk {} {:d}", sid, allow));
      std::lock_guard lock(mu_);
      for (const Ask& a : asks_) {
        if (a.Sid == sid) return true;
      }
      return false;
    };
    h.Quit = [this] { record("Quit"); };
    return h;
  }

  void SetStatus(Status s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  void SetAsks(std::vector<Ask> asks) {
    std::lock_guard lock(mu_);
    asks_ = std::move(asks);
  }
  // The named hook fails with `message` from now on.
  void Fail(const std::string& hook, std::string message) {
    std::lock_guard lock(mu_);
    failures_[hook] = std::move(message);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  int status_calls() const {
    std::lock_guard lock(mu_);
    return status_calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  Outcome outcome(const std::string& hook, std::string call) {
    record(std::move(call));
    std::lock_guard lock(mu_);
    auto it = failures_.find(hook);
    if (it == failures_.end()) return {};
    return std::unexpected(Error(it->second));
  }

  mutable std::mutex mu_;
  Status status_;
  std::vector<Ask> asks_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  int status_calls_ = 0;
};

}  // namespace orv::control::testing
