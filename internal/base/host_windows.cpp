#include "internal/base/host.h"

#include "internal/base/win_text.h"

namespace orv {

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n)) return "";
  return win::Narrow(std::wstring_view(buf, n));
}

}  // namespace orv
