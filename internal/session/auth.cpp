#include "internal/session/auth.h"

#include <regex>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace orv::session {

AuthLimiter::AuthLimiter(NowFn now) : now_(std::move(now)) {}

std::pair<bool, AuthLimiter::Clock::duration> AuthLimiter::Locked() const {
  auto t = now();
  std::lock_guard lock(mu_);
  if (t < locked_until_) return {true, locked_until_ - t};
  return {false, Clock::duration::zero()};
}

int AuthLimiter::failLocked(Clock::time_point t) {
  ++fails_;
  if (fails_ < kMaxAuthFailures) return kMaxAuthFailures - fails_;
  locked_until_ = t + kLockout;
  fails_ = 0;
  return 0;
}

int AuthLimiter::Fail() {
  auto t = now();
  std::lock_guard lock(mu_);
  return failLocked(t);
}

void AuthLimiter::Success() {
  std::lock_guard lock(mu_);
  fails_ = 0;
}

AuthLimiter::Verdict AuthLimiter::Decide(bool proof_ok) {
  auto t = now();
  std::lock_guard lock(mu_);
  if (t < locked_until_) return {Verdict::Kind::Locked, 0, RetrySeconds(locked_until_ - t)};
  if (proof_ok) {
    fails_ = 0;
    return {Verdict::Kind::Admit, 0, 0};
  }
  int remaining = failLocked(t);
  if (remaining > 0) return {Verdict::Kind::Failed, remaining, 0};
  return {Verdict::Kind::Locked, 0, static_cast<int>(kLockout.count()), true};
}

int RetrySeconds(AuthLimiter::Clock::duration left) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

bool checkMAC(ByteView key, ByteView message, std::string_view mac_b64) {
  auto mac = Base64Decode(mac_b64);
  if (!mac) return false;
  Bytes want = crypto::HmacSha256(key, message);
  return crypto::ConstantTimeEqual(*mac, want);
}

std::optional<std::string> checkController(const std::vector<Controller>& controllers, std::string_view key_b64,
                                           std::string_view sig_b64, ByteView binding) {
  auto key = Base64Decode(key_b64);
  auto sig = Base64Decode(sig_b64);
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return std::nullopt;
  for (const auto& c : controllers) {
    if (c.Pub.size() != 32) continue;
    if (!crypto::ConstantTimeEqual(c.Pub, *key)) continue;
    // The first entry with this key decides; a bad signature is not retried
    // against later duplicates.
    if (!crypto::Ed25519Verify(c.Pub, binding, *sig)) return std::nullopt;
    return c.Label.empty() ? std::string("コントローラー") : c.Label;
  }
  return std::nullopt;
}

std::string fingerprint(std::string_view sdp) {
  static const std::regex re(R"((?:^|\n)a=fingerprint:sha-256 ([0-9A-Fa-f:]+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(sdp.begin(), sdp.end(), m, re)) return {};
  std::string out;
  for (char c : std::string_view(&*m[1].first, static_cast<size_t>(m[1].length()))) {
    if (c == ':') continue;
    out.push_back(static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c));
  }
  return out;
}

Bytes BindingText(ByteView nonce, std::string_view viewer_key, std::string_view host_key) {
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), viewer_key.begin(), viewer_key.end());
  out.insert(out.end(), host_key.begin(), host_key.end());
  return out;
}

}  // namespace orv::session
