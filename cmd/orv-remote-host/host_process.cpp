#include "cmd/orv-remote-host/host_process.h"

#include <cstdlib>

#include "internal/base/log.h"

namespace orv::agent {

LoopPart::LoopPart(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)), body_(std::move(body)) {}

LoopPart::~LoopPart() { Stop(); }

void LoopPart::Start() {
  thread_ = std::jthread([body = body_](std::stop_token stop) { body(stop); });
}

void LoopPart::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

StopHookPart::StopHookPart(std::string name, std::function<void()> on_stop)
    : name_(std::move(name)), on_stop_(std::move(on_stop)) {}

void StopHookPart::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (on_stop_) on_stop_();
}

HostProcess::HostProcess(std::chrono::milliseconds bound) : bound_(bound) {}

HostProcess::~HostProcess() { StopAll(); }

void HostProcess::Start(std::unique_ptr<Part> part) {
  part->Start();
  parts_.push_back(std::move(part));
}

void HostProcess::RequestStop(int code) {
  {
    std::lock_guard lock(mu_);
    if (!code_) code_ = code;
  }
  stop_.request_stop();
  cv_.notify_all();
}

int HostProcess::Run() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return code_.has_value(); });
  }
  StopAll();
  std::lock_guard lock(mu_);
  return *code_;
}

void HostProcess::StopAll() {
  if (parts_.empty()) return;
  const auto started = std::chrono::steady_clock::now();
  // The watchdog: a part that does not return ends the process.
  std::jthread watchdog([bound = bound_](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, done, bound, [] { return false; }) || done.stop_requested()) return;
    log::Infof("shutdown: still stopping after {}ms; exiting now", bound.count());
    std::_Exit(1);
  });
  while (!parts_.empty()) {
    std::unique_ptr<Part> part = std::move(parts_.back());
    parts_.pop_back();
    part->Stop();
  }
  watchdog.request_stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::Infof("stopped in {}ms", took.count());
}

}  // namespace orv::agent
