#include "internal/session/approve.h"

#include "internal/base/log.h"

namespace orv::session {

void AskTable::Settle(AskEntry& e, AskState to) {
  if (e.state != AskState::Pending) return;
  e.state = to;
  e.done.notify_all();
}

std::shared_ptr<AskEntry> AskTable::BeginAsk(Ask ask) {
  auto e = std::make_shared<AskEntry>();
  e->ask = std::move(ask);
  std::lock_guard lock(mu_);
  asks_[e->ask.SID] = e;
  return e;
}

bool AskTable::AnswerAsk(const std::string& sid, bool allow) {
  {
    std::lock_guard lock(mu_);
    auto it = asks_.find(sid);
    if (it == asks_.end() || it->second->state != AskState::Pending) return false;
    Settle(*it->second, allow ? AskState::Allowed : AskState::Denied);
  }
  log::Sessionf(sid, "接続の求め: {}", allow ? "許可" : "拒否");
  return true;
}

std::vector<Ask> AskTable::PendingAsks() {
  std::vector<Ask> out;
  std::lock_guard lock(mu_);
  for (const auto& [sid, e] : asks_)
    if (e->state == AskState::Pending) out.push_back(e->ask);
  return out;
}

void AskTable::EndAsk(const std::shared_ptr<AskEntry>& entry) {
  if (!entry) return;
  std::lock_guard lock(mu_);
  Settle(*entry, AskState::Denied);
  auto it = asks_.find(entry->ask.SID);
  if (it != asks_.end() && it->second == entry) asks_.erase(it);
}

void AskTable::EndAskBySID(const std::string& sid) {
  std::lock_guard lock(mu_);
  auto it = asks_.find(sid);
  if (it == asks_.end()) return;
  Settle(*it->second, AskState::Denied);
  asks_.erase(it);
}

AskState AskTable::Wait(const std::shared_ptr<AskEntry>& entry, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  entry->done.wait_for(lock, timeout, [&] { return entry->state != AskState::Pending; });
  return entry->state;
}

bool AskTable::IsPending(const std::shared_ptr<AskEntry>& entry) {
  std::lock_guard lock(mu_);
  return entry && entry->state == AskState::Pending;
}

}  // namespace orv::session
