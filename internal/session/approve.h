// Connection approval: a viewer that knows no passcode asks the person at the
// device to let it in. The agent keeps one table of the requests waiting for
// the local user's answer (AskTable); a session puts its request there, the
// local control API lists and answers them, and the session's waiter admits
// or refuses the viewer when the answer, a time-out or the session's end
// comes first.
//
// Threads: every member runs on any thread. mu_ guards the table and every
// entry's state; it is never held while calling out (logging aside, which
// takes its own lock). An entry's signal is raised at most once, under mu_,
// on its one step out of pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::session {

// One approval request as the rest of the agent sees it.
struct Ask {
  std::string SID;
  std::string Name;
  std::string IP;
  std::chrono::system_clock::time_point At;
};

enum class AskState { Pending = 1, Allowed = 2, Denied = 3 };

// One entry of the table; its state is read and written under the table's lock.
struct AskEntry {
  Ask ask;
  AskState state = AskState::Pending;
  std::condition_variable done;
};

// What a viewer is told when it is not let in.
inline constexpr const char* kAskNotAccepted = "この端末は許可による接続を受け付けていません";
inline constexpr const char* kAskNoAnswer = "相手から返事がありません";
inline constexpr const char* kAskRefused = "相手に断られました";

class AskTable {
 public:
  // A new pending request stored under its session id, replacing (without
  // signalling) any earlier entry of that session.
  std::shared_ptr<AskEntry> BeginAsk(Ask ask);
  // The local user's answer. False when the session has no request or its
  // request has already ended.
  bool AnswerAsk(const std::string& sid, bool allow);
  // The requests still waiting, in no particular order.
  std::vector<Ask> PendingAsks();
  // Ends the request: a pending one is denied (and signalled); it leaves the
  // table when the table still holds this very entry.
  void EndAsk(const std::shared_ptr<AskEntry>& entry);
  // Withdraws the session's request (its viewer was admitted otherwise).
  void EndAskBySID(const std::string& sid);
  // Waits until the entry leaves pending or `timeout` passes; returns the
  // state then (Pending after a time-out).
  AskState Wait(const std::shared_ptr<AskEntry>& entry, std::chrono::milliseconds timeout);
  bool IsPending(const std::shared_ptr<AskEntry>& entry);

 private:
  // Under mu_: a pending entry takes `to` and its waiter wakes.
  static void Settle(AskEntry& e, AskState to);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AskEntry>> asks_;
};

}  // namespace orv::session
