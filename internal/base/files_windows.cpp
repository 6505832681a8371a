// The data directory's files on Windows. POSIX modes mean nothing here: a
// private mode (no group or other bits) gives the directory made by MakeDirs
// an access list that admits only SYSTEM, the Administrators and the owner,
// and the files written inside inherit it.
#include "internal/base/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "internal/base/win_text.h"

namespace orv::files {
namespace {

Error SysErr(std::string_view op, const std::string& path, DWORD err) {
  return Errorf("{} {}: {}", op, path, win::ErrorText(err));
}

bool IsMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// The user the process runs as, as SDDL's string form of its SID.
Result<std::string> OwnSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return Fail(Errorf("token: {}", win::ErrorText(::GetLastError())));
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return Fail(Errorf("token user: {}", win::ErrorText(::GetLastError())));
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return Fail(Errorf("sid: {}", win::ErrorText(::GetLastError())));
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

Result<std::string> PrivateSddl() {
  auto sid = OwnSid();
  if (!sid) return Fail(sid.error());
  // Full control for SYSTEM, the Administrators and the owner, inherited by
  // everything inside; nothing inherited from above.
  return fmt::format("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{})", *sid);
}

Status MakePrivate(const std::string& path) {
  auto sddl = PrivateSddl();
  if (!sddl) return Fail(sddl.error().wrap(fmt::format("protect {}", path)));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Wide(*sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return Fail(SysErr("protect", path, ::GetLastError()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wpath = win::Wide(path);
  DWORD rc = ::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Fail(SysErr("protect", path, rc));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  win::Handle f(::CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    DWORD err = ::GetLastError();
    if (IsMissing(err)) return Fail(Error(kNotExist).wrap(fmt::format("open {}", path)));
    return Fail(SysErr("open", path, err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return Fail(SysErr("read", path, ::GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

namespace {

Status WriteWhole(const std::string& path, std::string_view data, bool sync) {
  win::Handle f(::CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  if (!f) return Fail(SysErr("open", path, ::GetLastError()));
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(f.get(), data.data() + off, chunk, &n, nullptr)) return Fail(SysErr("write", path, ::GetLastError()));
    off += n;
  }
  if (sync && !::FlushFileBuffers(f.get())) return Fail(SysErr("flush", path, ::GetLastError()));
  if (!::CloseHandle(f.release())) return Fail(SysErr("close", path, ::GetLastError()));
  return {};
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t) { return WriteWhole(path, data, false); }

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t) {
  const std::string tmp = path + ".tmp";
  if (auto st = WriteWhole(tmp, data, true); !st) return st;
  if (!::MoveFileExW(win::Wide(tmp).c_str(), win::Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(Errorf("rename {} {}: {}", tmp, path, win::ErrorText(::GetLastError())));
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find_first_of("/\\", pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    // Nothing to make for "", a drive ("C:") or a share's leading slashes.
    if (cur.empty() || (cur.size() == 2 && cur[1] == ':') || cur.find_first_not_of("/\\") == std::string::npos) continue;
    if (!::CreateDirectoryW(win::Wide(cur).c_str(), nullptr)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return Fail(SysErr("mkdir", cur, err));
    }
  }
  DWORD attrs = ::GetFileAttributesW(win::Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(SysErr("stat", path, ::GetLastError()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(Errorf("mkdir {}: not a directory", path));
  // Also when it existed: somebody else may have made it first, open to all.
  if ((mode & 077) == 0) return MakePrivate(path);
  return {};
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // Windows takes "/" as well as "\\".
  if (out.back() != '/' && out.back() != '\\') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace orv::files
