// The program as a set of started and stopped parts. Start-up configures the
// process in a fixed order of steps and starts each long-lived part (the
// background loops, the viewer sessions, the signaling connection) when its
// step comes; a stop request (a signal, later the control API or the service
// manager) stops them in reverse order.
//
// Threading: Start, Run and StopAll on start-up's (the main) thread;
// RequestStop and StopToken from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orv::agent {

// One long-lived part of the process.
class Part {
 public:
  virtual ~Part() = default;
  virtual std::string_view Name() const = 0;
  // Returns at once; what runs on runs on the part's own threads.
  virtual void Start() = 0;
  // Idempotent; returns once the part's threads have been joined.
  virtual void Stop() = 0;
};

// A part that is one function on a thread of its own, handed the stop token
// it must return on.
class LoopPart final : public Part {
 public:
  LoopPart(std::string name, std::function<void(std::stop_token)> body);
  ~LoopPart() override;
  std::string_view Name() const override { return name_; }
  void Start() override;
  void Stop() override;

 private:
  std::string name_;
  std::function<void(std::stop_token)> body_;
  std::jthread thread_;
};

// A part with nothing to start that runs `on_stop` when it stops.
class StopHookPart final : public Part {
 public:
  StopHookPart(std::string name, std::function<void()> on_stop);
  std::string_view Name() const override { return name_; }
  void Start() override {}
  void Stop() override;

 private:
  std::string name_;
  std::function<void()> on_stop_;
  bool stopped_ = false;
};

class HostProcess {
 public:
  // When stopping takes longer than `bound`, the process ends at once with
  // status 1 (a hung part must not keep a stopped agent alive).
  explicit HostProcess(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Stops what still runs.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts `part` now; it stops with the others, after those started later.
  void Start(std::unique_ptr<Part> part);

  // Asks the process to stop with exit status `code`; the first request's
  // code counts. Any thread, any number of times.
  void RequestStop(int code);
  // Requested when a stop is; for start-up steps that wait.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Waits for a stop request, stops every part in reverse order and returns
  // the requested status.
  int Run();
  // Stops every started part in reverse order. Idempotent.
  void StopAll();

 private:
  const std::chrono::milliseconds bound_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<int> code_;
  std::vector<std::unique_ptr<Part>> parts_;  // in start order
};

// Blocks SIGTERM and SIGINT in the calling thread, which must be start-up's
// before any other thread exists (threads inherit the mask), and waits for
// them on a thread of its own, which calls `on_signal` with the signal number.
// No work is done in a signal handler.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on_signal);
  // Joins the thread and restores the calling thread's mask.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  std::jthread thread_;
};

}  // namespace orv::agent
