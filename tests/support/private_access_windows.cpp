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

namespace {

// Which of SYSTEM, the Administrators and the owner the list's entries name
// (bits 1, 2, 4); -1 when an entry is not an allowance or names anybody else.
int Admitted(PACL dacl) {
  std::vector<char> me = OwnUserSid();
  if (!dacl || me.empty()) return -1;
  int seen = 0;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) return -1;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (WellKnown(sid, WinLocalSystemSid)) seen |= 1;
    else if (WellKnown(sid, WinBuiltinAdministratorsSid)) seen |= 2;
    else if (::EqualSid(sid, me.data())) seen |= 4;
    else return -1;
  }
  return seen;
}

}  // namespace

bool AdmitsOnlyOwnerAndAdmins(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = win::Wide(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return false;
  bool ok = Admitted(dacl) > 0;
  ::LocalFree(sd);
  return ok;
}

bool SddlAdmitsOnlyOwnerAndAdmins(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  // Protected: nothing inherited from the folders above.
  bool ok = present && (control & SE_DACL_PROTECTED) && Admitted(dacl) == 7;
  ::LocalFree(sd);
  return ok;
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace orv::testing
