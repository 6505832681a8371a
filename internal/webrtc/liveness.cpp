#include "internal/webrtc/liveness.h"

#include <algorithm>

namespace orv::webrtc {

using namespace std::chrono_literals;

int64_t Liveness::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Monotonic().time_since_epoch()).count();
}

void Liveness::Start() {
  last_heard_ns_ = NowNs();
  started_ = true;
}

void Liveness::Heard() { last_heard_ns_ = NowNs(); }

Liveness::Verdict Liveness::Check() {
  Verdict v;
  if (!started_ || failed_) return v;
  const int64_t now = NowNs();
  const auto silent = std::chrono::nanoseconds(now - last_heard_ns_.load());
  const auto poke_after = std::max<std::chrono::nanoseconds>(t_.disconnected / 4, 100ms);
  if (silent >= poke_after && (!last_poke_ns_ || now - *last_poke_ns_ >= poke_after.count())) {
    last_poke_ns_ = now;
    v.poke = true;
  }
  if (silent >= t_.failed) {
    failed_ = true;
    v.report = PeerConnectionState::Failed;
  } else if (!disconnected_ && silent >= t_.disconnected) {
    disconnected_ = true;
    v.report = PeerConnectionState::Disconnected;
  }
  return v;
}

std::chrono::milliseconds Liveness::Period() const {
  return std::chrono::milliseconds(std::clamp<int64_t>(t_.disconnected.count() / 8, 20, 500));
}

}  // namespace orv::webrtc
