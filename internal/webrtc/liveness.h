// When a connected viewer counts as gone: the transport does not notice a
// viewer that vanished, so silence decides. No packet at all from the viewer
// for Timeouts::disconnected makes the connection disconnected, for
// Timeouts::failed failed. A quiet line is poked (the connection sends the
// viewer something it must acknowledge) once it has been silent for a
// quarter of the disconnect bound, and again at that pace, so that an idle
// viewer that is still there is never silent for long.
//
// Time comes from the Clock given, so that tests drive it.
// Threading: Heard from any thread; the rest from the watchdog thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/base/clock.h"
#include "internal/webrtc/webrtc.h"

namespace orv::webrtc {

class Liveness {
 public:
  // `clock` must outlive this.
  Liveness(Timeouts t, Clock& clock) : t_(t), clock_(clock) {}

  // The connection came up: silence counts from now.
  void Start();
  bool started() const { return started_.load(); }
  // A packet from the viewer.
  void Heard();

  struct Verdict {
    bool poke = false;                          // send the viewer a probe now
    std::optional<PeerConnectionState> report;  // Disconnected or Failed, each once
  };
  // What the silence so far calls for. Nothing before Start and after Failed.
  Verdict Check();
  // How often Check should run.
  std::chrono::milliseconds Period() const;

 private:
  int64_t NowNs() const;

  const Timeouts t_;
  Clock& clock_;
  std::atomic<bool> started_{false};
  std::atomic<int64_t> last_heard_ns_{0};
  std::optional<int64_t> last_poke_ns_;
  bool disconnected_ = false;
  bool failed_ = false;
};

}  // namespace orv::webrtc
