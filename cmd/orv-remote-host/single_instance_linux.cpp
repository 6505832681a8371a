// An abstract Unix-domain socket name is unique within the network namespace,
// leaves nothing on disk and is released by the kernel when the process dies.
#include "cmd/orv-remote-host/single_instance.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/base/log.h"

namespace orv::agent {

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<InstanceLock> AcquireSingleInstanceNamed(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) return InstanceLock();
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract name
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log::Infof("single-instance lock unavailable: {}", std::strerror(errno));
    return InstanceLock();
  }
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return std::nullopt;
    log::Infof("single-instance lock unavailable: {}", std::strerror(err));
    return InstanceLock();
  }
  return InstanceLock(fd);
}

std::optional<InstanceLock> acquireSingleInstance() {
  return AcquireSingleInstanceNamed(kInstanceLockName);
}

}  // namespace orv::agent
