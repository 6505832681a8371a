#include "internal/session/reporters.h"

#include "internal/session/stream.h"

namespace orv::session {

using namespace std::chrono_literals;

CursorStats::CursorStats(std::shared_ptr<input::Injector> injector, FrameGeometry& geometry, Send send,
                         std::function<bool()> relay)
    : injector_(std::move(injector)), geometry_(geometry), send_(std::move(send)), relay_(std::move(relay)) {}

void CursorStats::RunCursorLoop(StopSignal& stop) {
  loop_on_ = true;
  int last_x = -1, last_y = -1;
  while (stop.Wait(33ms)) SendCursor(last_x, last_y);
  loop_on_ = false;
}

void CursorStats::SendCursor(int& last_x, int& last_y) {
  if (!injector_) return;
  std::string shape = injector_->CursorShape();
  auto pos = injector_->CursorPos();
  if (!pos.OK) return;
  {
    std::lock_guard lock(mu_);
    if (pos.X == last_x && pos.Y == last_y && shape == last_shape_) return;
  }
  capture::Meta m = geometry_.Get();
  if (m.SrcW <= 0 || m.SrcH <= 0) return;
  last_x = pos.X;
  last_y = pos.Y;
  {
    std::lock_guard lock(mu_);
    last_shape_ = shape;
  }
  OrderedJson msg;
  msg["t"] = "cursor";
  msg["x"] = static_cast<int64_t>(pos.X - m.Origin.x) * m.W / m.SrcW;
  msg["y"] = static_cast<int64_t>(pos.Y - m.Origin.y) * m.H / m.SrcH;
  if (!shape.empty()) msg["shape"] = shape;
  send_(msg);
}

void CursorStats::StreamTick(int& last_x, int& last_y, StatsPeriod& period, const OrderedJson& extra) {
  if (!loop_on_) SendCursor(last_x, last_y);
  if (std::chrono::steady_clock::now() - period.start < 1s) return;
  OrderedJson msg;
  msg["t"] = "stats";
  msg["fps"] = period.frames;
  msg["kbps"] = period.bytes * 8 / 1000;
  msg["relay"] = relay_ ? relay_() : false;
  for (auto it = extra.begin(); it != extra.end(); ++it) msg[it.key()] = it.value();
  send_(msg);
  period = StatsPeriod{};
}

}  // namespace orv::session
