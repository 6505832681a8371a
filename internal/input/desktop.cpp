// Following the input desktop. On X11 there is one desktop per display and
// the injector's connection always reaches it, so there is nothing to switch;
// the switch itself is kept because start-up sets it and other code reads it.
#include <atomic>

#include "internal/input/input.h"

namespace orv::input {
namespace {
std::atomic<bool> g_helper_mode{false};
}  // namespace

void SetHelperMode(bool on) { g_helper_mode.store(on); }
bool HelperMode() { return g_helper_mode.load(); }

void EnsureInputDesktop() {
  if (!HelperMode()) return;
  // X11: the calling thread already works on the input desktop.
}

}  // namespace orv::input
