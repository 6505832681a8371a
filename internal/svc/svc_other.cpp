// Service mode exists on Windows only.
#include "internal/svc/svc.h"

namespace orv::svc {

Status Install(const std::string&, const std::vector<std::string>&) {
  return Fail("service mode is only available on Windows");
}
Status Uninstall() { return Fail("service mode is only available on Windows"); }
bool IsService() { return false; }
Status Run(const std::vector<std::string>&) { return Fail("service mode is only available on Windows"); }

}  // namespace orv::svc
