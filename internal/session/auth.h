// Viewer admission: the agent-wide failed-login limiter and the proof checks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/session/types.h"

namespace orv::session {

constexpr int kMaxAuthFailures = 5;
constexpr std::chrono::seconds kLockout{600};
constexpr int kPasscodeIterations = 100000;

// Counts consecutive failed proofs across all sessions and locks every viewer
// out for ten minutes after the fifth.
class AuthLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit AuthLimiter(NowFn now = {});

  // (locked, time left).
  std::pair<bool, Clock::duration> Locked() const;
  // Counts a failure; returns the attempts left (0 when this one started a lock-out).
  int Fail();
  void Success();

  // The admission decision as one step, taken after the proof was checked, so
  // parallel sessions cannot slip extra guesses past a lock-out: when locked
  // at this moment nothing is admitted or counted; otherwise the proof's
  // outcome is counted.
  struct Verdict {
    enum class Kind { Admit, Failed, Locked } kind;
    int remaining = 0;  // Failed: attempts left before the lock-out
    int retry_sec = 0;  // Locked: whole seconds left; 600 when this failure started it
    bool started = false;  // Locked: this failure started the lock-out
  };
  Verdict Decide(bool proof_ok);

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  int FailLocked(Clock::time_point t);

  NowFn now_;
  mutable std::mutex mu_;
  int fails_ = 0;
  Clock::time_point locked_until_{};
};

// Whole seconds of a remaining lock-out, truncated toward zero.
int RetrySeconds(AuthLimiter::Clock::duration left);

// HMAC-SHA-256 of `message` under `key` compared with the base64 `mac` in
// constant time; false for undecodable or wrong-length text.
bool checkMAC(ByteView key, ByteView message, std::string_view mac_b64);

// Finds the controller whose key is `key_b64` and checks `sig_b64` over the
// binding with it. Returns the controller's label ("コントローラー" when empty).
std::optional<std::string> checkController(const std::vector<Controller>& controllers, std::string_view key_b64,
                                           std::string_view sig_b64, ByteView binding);

// The SHA-256 certificate fingerprint of an SDP, as 64 upper-case hex digits
// without colons; empty when the SDP has none.
std::string fingerprint(std::string_view sdp);

// nonce || viewer key text || host key text.
Bytes BindingText(ByteView nonce, std::string_view viewer_key, std::string_view host_key);

}  // namespace orv::session
