// Admission of one viewer: the challenge, the check of its proof (passcode
// MAC or controller signature over the nonce and both certificate
// fingerprints), the agent-wide limiter and lock-out, and what the viewer says
// about itself. Pure: it sends nothing and closes nothing; the session sends
// the messages it returns and acts on the verdict.
//
// Threads: SetFingerprints on the signaling thread (after the answer);
// Opening, Verify and the readers on the WebRTC callback thread or any other.
// mu_ guards the nonce, the fingerprints and the viewer's self-description;
// the limiter has its own lock. Keys and Controllers are called without mu_.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/session/auth.h"
#include "internal/session/types.h"

namespace orv::session {

// What the challenge tells the viewer and what its proof is checked against.
struct AdmissionConfig {
  std::string SID;     // for log lines
  std::string Viewer;  // the viewer's id, for log lines
  std::string Name;    // the agent's name
  std::string Transport;  // "webrtc" or "relay"
  bool AllowAsk = true;
  std::function<session::Keys()> Keys;  // empty: no passcode keys
  std::shared_ptr<AuthLimiter> Limiter;  // null: no limit
  std::function<std::vector<Controller>()> Controllers;  // empty: no controller keys
};

// An "auth" message: the proofs and the viewer's self-description.
struct AuthMsg {
  std::string A;    // MAC under the one-time passcode's key
  std::string F;    // MAC under the fixed passcode's key
  std::string Key;  // controller public key
  std::string Sig;  // controller signature
  std::string VName;
  std::optional<ViewerInfo> VInfo;
  std::string VIcon;
  std::string Pub;    // the viewer's relay public key (relay only)
  bool H264 = false;  // the relay viewer decodes H.264 (relay only)
};
// Same decoding rules as every control message (types.h).
Result<AuthMsg> DecodeAuthMsg(std::string_view text);

class Admission {
 public:
  explicit Admission(AdmissionConfig cfg);

  // Both certificate fingerprints, known once the answer is set. On the
  // relay the host's is its relay public key (sent as "host_pub") and the
  // viewer's comes with each "auth" ("pub").
  void SetFingerprints(std::string viewer_fp, std::string host_fp);
  std::string ViewerFingerprint();
  // The nonce of the last challenge (empty before the first).
  Bytes Nonce();

  // The first message to a viewer on "ctrl": a fresh challenge, or "locked"
  // during a lock-out.
  OrderedJson Opening();
  // A fresh challenge; the nonce of any earlier one no longer counts.
  OrderedJson Challenge();

  struct Verdict {
    enum class Kind {
      Admit,    // the proof holds: the session admits the viewer
      Refused,  // reply sent, then the session closes after a moment
      Locked,   // reply sent; close_later says whether the session closes
      Incomplete,  // a relay "auth" without "pub": reply sent, nothing counted
    } kind = Kind::Refused;
    OrderedJson reply;  // to send (empty for Admit)
    bool close_later = false;
    std::string viewer_key;  // Admit: the key the viewer is admitted with
  };
  // Checks an "auth" message. Counts against the limiter; records the
  // viewer's name, information and icon (an icon that is no image is not).
  Verdict Verify(const AuthMsg& m);

  // Records the name a viewer gave outside "auth" (an empty one is not).
  void NoteName(const std::string& vname);
  // The viewer's name: the one it gave, a controller key's label, or fallback.
  std::string ViewerName(const std::string& fallback);
  std::pair<ViewerInfo, std::string> Detail();

 private:
  OrderedJson locked(int secs);

  const AdmissionConfig cfg_;
  std::mutex mu_;
  Bytes nonce_;
  std::string viewer_fp_;
  std::string host_fp_;
  std::string vname_;
  ViewerInfo vinfo_;
  std::string vicon_;
};

}  // namespace orv::session
