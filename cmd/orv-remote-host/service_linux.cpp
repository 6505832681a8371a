// Service mode exists on Windows only; here the commands fail and a process
// is never a service.
#include "cmd/orv-remote-host/service.h"

#include "internal/base/log.h"

namespace orv::agent {

std::optional<int> handleService(bool install, bool uninstall, const std::vector<std::string>& args) {
  if (install) {
    log::Infof("install service: service mode is only available on Windows");
    return 1;
  }
  if (uninstall) {
    log::Infof("uninstall service: service mode is only available on Windows");
    return 1;
  }
  return std::nullopt;
}

}  // namespace orv::agent
