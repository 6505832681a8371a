#include "tests/support/private_access.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "internal/base/win_text.h"

namespace orv::testing {
namespace {

std::vector<char> OwnUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  return std::vector<char>(static_cast<char*>(sid), static_cast<char*>(sid) + ::GetLengthSid(sid));
}

bool WellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type); }

}  // namespace

bool AdmitsOnlyOwnerAndAdmins(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = win::Wide(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return false;
  std::vector<char> me = OwnUserSid();
  bool ok = dacl != nullptr && dacl->AceCount > 0 && !me.empty();
  for (DWORD i = 0; ok && i < dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ok = false;
      break;
    }
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    ok = WellKnown(sid, WinLocalSystemSid) || WellKnown(sid, WinBuiltinAdministratorsSid) || ::EqualSid(sid, me.data());
  }
  ::LocalFree(sd);
  return ok;
}

}  // namespace orv::testing
