#include "internal/session/auth.h"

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

int AuthLimiter::FailLocked(Clock::time_point t) {
  ++fails_;
  if (fails_ < kMaxAuthFailures) return kMaxAuthFailures - fails_;
  locked_until_ = t + kLockout;
  fails_ = 0;
  return 0;
}

int AuthLimiter::Fail() {
  auto t = now();
  std::lock_guard lock(mu_);
  return FailLocked(t);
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
  int remaining = FailLocked(t);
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

namespace {
bool FingerprintChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}
}  // namespace

// One pass over the lines: the first line that starts with the SHA-256 prefix
// followed by at least one hex digit or colon decides; the run of such
// characters is the value (whatever follows it on the line is not looked at).
std::string fingerprint(std::string_view sdp) {
  static constexpr std::string_view kPrefix = "a=fingerprint:sha-256 ";
  size_t line = 0;
  for (;;) {
    std::string_view rest = sdp.substr(line);
    if (rest.starts_with(kPrefix)) {
      size_t end = kPrefix.size();
      while (end < rest.size() && FingerprintChar(rest[end])) ++end;
      if (end > kPrefix.size()) {
        std::string out;
        for (char c : rest.substr(kPrefix.size(), end - kPrefix.size())) {
          if (c == ':') continue;
          out.push_back(static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c));
        }
        return out;
      }
    }
    size_t nl = sdp.find('\n', line);
    if (nl == std::string_view::npos) return {};
    line = nl + 1;
  }
}

Bytes BindingText(ByteView nonce, std::string_view viewer_key, std::string_view host_key) {
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), viewer_key.begin(), viewer_key.end());
  out.insert(out.end(), host_key.begin(), host_key.end());
  return out;
}

}  // namespace orv::session
