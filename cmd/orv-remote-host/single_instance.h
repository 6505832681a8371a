// The machine-wide lock that keeps a second agent from starting.
#pragma once

#include <optional>
#include <string>

namespace orv::agent {

inline constexpr const char* kInstanceLockName = "orv-remote-agent";

// Held for the life of the process; released when destroyed or released.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  void release();

 private:
  int fd_ = -1;  // -1: nothing to release (also when the agent runs unguarded)
};

// The lock, or nothing when another agent holds it. When the lock cannot be
// made at all, the agent runs unguarded rather than not at all.
std::optional<InstanceLock> acquireSingleInstance();
std::optional<InstanceLock> AcquireSingleInstanceNamed(const std::string& name);

}  // namespace orv::agent
