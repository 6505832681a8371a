// Waiting for a condition in tests: for state that has no event to wait on.
// Prefer a real event (a log line through LogCapture::WaitFor, a reply, a
// condition variable) where the code under test gives one.
#pragma once

#include <chrono>
#include <functional>

namespace orv::testing {

// Checks `cond` every few milliseconds until it holds or `timeout` passes;
// returns its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace orv::testing
