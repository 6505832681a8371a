// SIGTERM and SIGINT: blocked everywhere, taken with sigtimedwait on one
// thread. The short wait lets the thread notice its own stop.
#include <csignal>
#include <ctime>
#include <pthread.h>

#include "cmd/orv-remote-host/host_process.h"

namespace orv::agent {

struct SignalWatcher::Saved {
  sigset_t mask;
};

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal) : saved_(std::make_unique<Saved>()) {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &saved_->mask);
  thread_ = std::jthread([set, on_signal = std::move(on_signal)](std::stop_token stop) {
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      siginfo_t info;
      const int sig = sigtimedwait(&set, &info, &tick);
      if (sig > 0 && on_signal) on_signal(sig);
    }
  });
}

SignalWatcher::~SignalWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

}  // namespace orv::agent
