#include "internal/session/admission.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"

namespace orv::session {
namespace {

constexpr size_t kMaxIconBytes = 65536;

}  // namespace

Result<AuthMsg> DecodeAuthMsg(std::string_view text) {
  auto m = DecodeCtrlMsg(text);
  if (!m) return Fail(m.error());
  return AuthMsg{m->A, m->F, m->Key, m->Sig, m->VName, m->VInfo, m->VIcon, m->Pub, m->H264};
}

Admission::Admission(AdmissionConfig cfg) : cfg_(std::move(cfg)) {}

void Admission::SetFingerprints(std::string viewer_fp, std::string host_fp) {
  std::lock_guard lock(mu_);
  viewer_fp_ = std::move(viewer_fp);
  host_fp_ = std::move(host_fp);
}

std::string Admission::ViewerFingerprint() {
  std::lock_guard lock(mu_);
  return viewer_fp_;
}

Bytes Admission::Nonce() {
  std::lock_guard lock(mu_);
  return nonce_;
}

OrderedJson Admission::locked(int secs) {
  OrderedJson msg;
  msg["t"] = "locked";
  msg["retry_sec"] = secs;
  return msg;
}

OrderedJson Admission::Challenge() {
  Bytes nonce = crypto::RandomBytes(32);
  std::string host_fp;
  {
    std::lock_guard lock(mu_);
    nonce_ = nonce;
    host_fp = host_fp_;
  }
  Keys keys = cfg_.Keys ? cfg_.Keys() : Keys{};
  auto salt = [](const Bytes& s) { return Base64Encode(s.empty() ? Bytes(16, 0) : s); };
  OrderedJson msg;
  msg["t"] = "challenge";
  msg["nonce"] = Base64Encode(nonce);
  msg["auto_salt"] = salt(keys.AutoSalt);
  msg["fixed_salt"] = salt(keys.FixedSalt);
  msg["iters"] = kPasscodeIterations;
  msg["name"] = cfg_.Name;
  msg["transport"] = cfg_.Transport;
  msg["can_ask"] = cfg_.AllowAsk;
  if (cfg_.Transport == "relay") {
    msg["host_pub"] = host_fp;
  } else {
    msg["host_fp"] = host_fp;
  }
  return msg;
}

OrderedJson Admission::Opening() {
  if (cfg_.Limiter) {
    auto [is_locked, left] = cfg_.Limiter->Locked();
    if (is_locked) return locked(RetrySeconds(left));
  }
  return Challenge();
}

Admission::Verdict Admission::Verify(const AuthMsg& m) {
  Bytes nonce;
  std::string viewer_key, host_key;
  {
    std::lock_guard lock(mu_);
    if (!m.VName.empty()) vname_ = m.VName;
    if (m.VInfo) vinfo_ = *m.VInfo;
    if (m.VIcon.starts_with("data:image/") && m.VIcon.size() <= kMaxIconBytes) vicon_ = m.VIcon;
    nonce = nonce_;
    viewer_key = viewer_fp_;
    host_key = host_fp_;
  }
  if (cfg_.Limiter) {
    auto [is_locked, left] = cfg_.Limiter->Locked();
    if (is_locked) return Verdict{Verdict::Kind::Locked, locked(RetrySeconds(left)), false, {}};
  }
  if (cfg_.Transport == "relay") {
    // The viewer's relay key is part of what it proves, and the ciphers
    // need it: without one there is nothing to check yet.
    if (m.Pub.empty()) {
      OrderedJson msg;
      msg["t"] = "auth_fail";
      msg["remaining"] = kMaxAuthFailures;
      return Verdict{Verdict::Kind::Incomplete, std::move(msg), false, {}};
    }
    viewer_key = m.Pub;
  }
  Bytes binding = BindingText(nonce, viewer_key, host_key);

  // An answer without a challenge proves nothing and counts as a failure.
  bool ok = false;
  if (!nonce.empty()) {
    Keys keys = cfg_.Keys ? cfg_.Keys() : Keys{};
    if (!keys.AutoKey.empty() && !m.A.empty()) ok = checkMAC(keys.AutoKey, binding, m.A);
    if (!ok && !keys.FixedKey.empty() && !m.F.empty()) ok = checkMAC(keys.FixedKey, binding, m.F);
    if (!ok && !m.Key.empty() && !m.Sig.empty() && cfg_.Controllers) {
      if (auto label = checkController(cfg_.Controllers(), m.Key, m.Sig, binding)) {
        ok = true;
        {
          std::lock_guard lock(mu_);
          if (vname_.empty()) vname_ = *label;
        }
        log::Sessionf(cfg_.SID, "controller key accepted ({})", *label);
      }
    }
  }

  // Counting and admitting are one step of the limiter, so that a lock-out
  // reached by another session in the meantime also holds for this proof.
  AuthLimiter::Verdict v{ok ? AuthLimiter::Verdict::Kind::Admit : AuthLimiter::Verdict::Kind::Failed,
                         ok ? 0 : kMaxAuthFailures, 0};
  if (cfg_.Limiter) v = cfg_.Limiter->Decide(ok);
  switch (v.kind) {
    case AuthLimiter::Verdict::Kind::Admit:
      return Verdict{Verdict::Kind::Admit, {}, false, viewer_key};
    case AuthLimiter::Verdict::Kind::Failed: {
      log::Sessionf(cfg_.SID, "auth failed from {} (remaining {})", cfg_.Viewer, v.remaining);
      OrderedJson msg;
      msg["t"] = "auth_fail";
      msg["remaining"] = v.remaining;
      return Verdict{Verdict::Kind::Refused, std::move(msg), true, {}};
    }
    case AuthLimiter::Verdict::Kind::Locked:
      if (!v.started) {
        // Another session's failure locked the agent while this proof was
        // checked: refused like any attempt during a lock-out, not counted,
        // and the session stays open.
        return Verdict{Verdict::Kind::Locked, locked(v.retry_sec), false, {}};
      }
      log::Sessionf(cfg_.SID, "auth failed from {} (remaining {})", cfg_.Viewer, 0);
      log::Sessionf(cfg_.SID, "パスコードの失敗が続いたので {} のあいだ接続を受け付けません", "10m0s");
      return Verdict{Verdict::Kind::Locked, locked(v.retry_sec), true, {}};
  }
  return Verdict{};
}

void Admission::NoteName(const std::string& vname) {
  if (vname.empty()) return;
  std::lock_guard lock(mu_);
  vname_ = vname;
}

std::string Admission::ViewerName(const std::string& fallback) {
  std::lock_guard lock(mu_);
  return vname_.empty() ? fallback : vname_;
}

std::pair<ViewerInfo, std::string> Admission::Detail() {
  std::lock_guard lock(mu_);
  return {vinfo_, vicon_};
}

}  // namespace orv::session
