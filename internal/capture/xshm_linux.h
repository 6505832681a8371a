// The shared-memory capture on X11: XShmGetImage into one segment per
// monitor, with XDamage telling which monitors changed so that a static
// screen costs no copy. Segments are private to this process's user (mode
// 0600) and marked for removal as soon as the X server has attached them, so
// nothing is left behind after a crash.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/capture/shared_backend.h"
#include "internal/capture/x11_linux.h"

namespace orv::capture {

class XShmContext;

class XShmSource final : public DupSource {
 public:
  // Fails when the display cannot be opened, when MIT-SHM, DAMAGE or XFIXES
  // is missing, when the screen is not 32-bit B,G,R,X, or when the server
  // cannot attach our segments (a remote display).
  static Result<std::unique_ptr<XShmSource>> Open();
  ~XShmSource() override;

  int outputs() override;
  std::optional<Rect> bounds(int monitor) override;
  Result<std::unique_ptr<DupContext>> open(int monitor) override;

  // The ids of the segments in use (for tests).
  std::vector<int> segments();

 private:
  friend class XShmContext;
  XShmSource() = default;

  // All with mu_ held.
  Result<x11::Conn*> ConnLocked();
  // Reads the events that have arrived (without a round trip): a damage
  // notification makes the next poll fetch the damaged region; a change of
  // the root window or of the RandR configuration drops the cached layout.
  void DrainEventsLocked();
  void PollDamageLocked();
  // The monitor layout, read from the server only after a change (or after
  // kLayoutRefresh, for changes that come without a notification).
  Result<const x11::Layout*> LayoutLocked();
  void DropConnLocked();

  std::mutex mu_;  // guards everything below and every call on the connection
  std::unique_ptr<x11::Conn> conn_;
  uint64_t epoch_ = 0;  // raised with every new connection
  unsigned long damage_ = 0;
  unsigned long region_ = 0;
  int damage_event_ = 0;  // the DAMAGE extension's first event code
  int randr_event_ = -1;  // RandR's first event code; -1 without RandR
  bool damaged_ = true;   // a damage notification came since the last fetch
  std::optional<x11::Layout> layout_;
  std::chrono::steady_clock::time_point layout_at_{};
  std::set<XShmContext*> live_;  // contexts on the current connection
};

// Creates the shared backend over XShm + XDamage, or says why it cannot.
Result<std::unique_ptr<CaptureBackend>> NewXShmBackend(Clock* clock = nullptr);

}  // namespace orv::capture
