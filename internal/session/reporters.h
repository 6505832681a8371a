// What an admitted viewer is told beside the picture: the pointer ("cursor",
// its position in frame pixels and its shape) and once a second the stream's
// statistics ("stats").
//
// Threads: RunCursorLoop is the body of the session's cursor thread;
// StreamTick is called by the stream thread after each pass. The last sent
// position and shape are guarded by mu_; the loop flag is atomic. Send is
// called without any lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/json.h"
#include "internal/capture/capture.h"
#include "internal/input/input.h"

namespace orv::session {

class StopSignal;
class FrameGeometry;

// A stream thread's counts over the current one-second period.
struct StatsPeriod {
  int frames = 0;
  int64_t bytes = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

class CursorStats {
 public:
  using Send = std::function<void(const OrderedJson&)>;
  // injector: may be null (no cursor). geometry: must outlive this object.
  // relay: whether the viewer is reached through a relay (for "stats").
  CursorStats(std::shared_ptr<input::Injector> injector, FrameGeometry& geometry, Send send,
              std::function<bool()> relay);

  // Sends the cursor when it moved or changed shape, every 33 ms until stop.
  void RunCursorLoop(StopSignal& stop);
  // After a stream pass: the cursor (when the cursor loop is not running)
  // and, once the period is a second old, "stats" with extra's keys added;
  // the period then starts again.
  void StreamTick(int& last_x, int& last_y, StatsPeriod& period, const OrderedJson& extra);
  // The cursor message when it moved or changed shape since last_x/last_y.
  void SendCursor(int& last_x, int& last_y);

 private:
  const std::shared_ptr<input::Injector> injector_;
  FrameGeometry& geometry_;
  const Send send_;
  const std::function<bool()> relay_;
  std::atomic<bool> loop_on_{false};
  std::mutex mu_;
  std::string last_shape_;
};

}  // namespace orv::session
