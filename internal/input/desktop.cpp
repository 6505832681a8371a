// Following the input desktop: the in-session helper's streaming threads move
// to whichever desktop receives input before each capture.
#include <atomic>

#include "internal/input/input.h"

namespace orv::input {
namespace {
std::atomic<bool> g_helper_mode{false};
}  // namespace

void SetHelperMode(bool on) { g_helper_mode.store(on); }
bool HelperMode() { return g_helper_mode.load(); }

void EnsureInputDesktop() {
  if (HelperMode()) switchToInputDesktop();
}

}  // namespace orv::input
