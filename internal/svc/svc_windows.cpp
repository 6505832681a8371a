// The service manager, console sessions and helper processes of Windows.
#include <windows.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <atomic>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/win_text.h"
#include "internal/svc/svc.h"

namespace orv::svc {
namespace {

// A service manager handle closed when it goes.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

Error SysError(std::string_view what, DWORD code = ::GetLastError()) {
  return Errorf("{}: {}", what, win::ErrorText(code));
}

constexpr DWORD kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;  // 0x85
constexpr DWORD kProcessQueryLimited = 0x1000;
constexpr DWORD kOwnTokenRights = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT |
                                  TOKEN_ADJUST_SESSIONID;  // 0x18B
constexpr DWORD kCreationFlags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;  // 0x8000400

// A primary token for `session` made from `token`; none when it cannot be duplicated.
win::Handle dupPrimary(HANDLE token, DWORD session) {
  HANDLE dup = nullptr;
  if (!::DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &dup)) return {};
  (void)::SetTokenInformation(dup, TokenSessionId, &session, sizeof session);
  return win::Handle(dup);
}

class WinHelper final : public HelperProcess {
 public:
  explicit WinHelper(win::Handle process) : process_(std::move(process)) {}

  bool Alive() override {
    DWORD code = 0;
    return ::GetExitCodeProcess(process_.get(), &code) && code == STILL_ACTIVE;
  }

  void Terminate() override {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 5000);
  }

 private:
  win::Handle process_;
};

class WinConsole final : public Console {
 public:
  WinConsole(std::string exe, std::vector<std::string> args) : exe_(std::move(exe)), args_(std::move(args)) {}

  uint32_t ActiveSession() override { return ::WTSGetActiveConsoleSessionId(); }

  Result<std::unique_ptr<HelperProcess>> Launch(uint32_t session) override { return launchInSession(session); }

 private:
  Result<std::unique_ptr<HelperProcess>> launchInSession(DWORD session) {
    win::Handle primary;
    HANDLE user = nullptr;
    if (::WTSQueryUserToken(session, &user)) {
      win::Handle user_token(user);
      primary = dupPrimary(user_token.get(), session);
    } else {
      // Nobody is logged on (the logon screen): the service's own account, placed in the session.
      HANDLE own = nullptr;
      if (!::OpenProcessToken(::GetCurrentProcess(), kOwnTokenRights, &own)) return Fail(SysError("OpenProcessToken"));
      win::Handle own_token(own);
      primary = dupPrimary(own_token.get(), session);
    }
    if (!primary) return Fail("duplicate token failed");

    void* env = nullptr;
    if (!::CreateEnvironmentBlock(&env, primary.get(), FALSE)) env = nullptr;
    std::wstring cmd = win::Wide(HelperCommandLine(exe_, args_));
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessAsUserW(primary.get(), nullptr, cmd.data(), nullptr, nullptr, FALSE, kCreationFlags, env,
                                     nullptr, &si, &pi);
    DWORD err = ::GetLastError();
    if (env) ::DestroyEnvironmentBlock(env);
    if (!ok) return Fail(Errorf("CreateProcessAsUser: {}", win::ErrorText(err)));
    ::CloseHandle(pi.hThread);
    return std::unique_ptr<HelperProcess>(new WinHelper(win::Handle(pi.hProcess)));
  }

  std::string exe_;
  std::vector<std::string> args_;
};

Result<std::string> OwnPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return Fail(SysError("executable path"));
  buf.resize(n);
  return win::Narrow(buf);
}

// The running service: what the service manager's callbacks reach. Set by
// Run before the dispatcher starts and read only by its callbacks.
struct Handler {
  std::string exePath;
  std::vector<std::string> args;
  SERVICE_STATUS_HANDLE status = nullptr;
  win::Handle stop_event;
};
Handler* g_handler = nullptr;

void Report(DWORD state, DWORD accepted, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = exit_code;
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  ::SetServiceStatus(g_handler->status, &st);
}

// Runs on the dispatcher's thread: stop and shutdown wake the service's
// main thread; session changes and everything else are left to the
// supervisor, which polls.
DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(g_handler->stop_event.get());
      return NO_ERROR;
    default:
      return NO_ERROR;
  }
}

// Execute: the service's main thread.
void WINAPI ServiceMain(DWORD, wchar_t**) {
  std::wstring name = win::Wide(kName);
  g_handler->status = ::RegisterServiceCtrlHandlerExW(name.c_str(), Control, nullptr);
  if (!g_handler->status) return;
  Report(SERVICE_START_PENDING, 0);
  Report(SERVICE_RUNNING, kAcceptedControls);
  {
    WinConsole console(g_handler->exePath, g_handler->args);
    std::jthread supervise([&](std::stop_token stop) { Supervise(console, stop); });
    ::WaitForSingleObject(g_handler->stop_event.get(), INFINITE);
    Report(SERVICE_STOP_PENDING, 0);
    supervise.request_stop();
  }  // the helper has ended here
  Report(SERVICE_STOPPED, 0, NO_ERROR);
}

}  // namespace

Status Install(const std::string& exe, const std::vector<std::string>& args) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return Fail(SysError("open service manager"));
  std::wstring name = win::Wide(kName);
  if (ScHandle existing(::OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS)); existing)
    return Fail("service already exists; run uninstall first");
  std::wstring display = win::Wide(kDisplayName);
  std::wstring cmd = win::Wide(ServiceCommandLine(exe, args));
  ScHandle service(::CreateServiceW(scm.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, cmd.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return Fail(SysError("create service"));
  std::wstring description = win::Wide(kDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc);
  if (!::StartServiceW(service.get(), 0, nullptr)) return Fail(SysError("start service"));
  return {};
}

Status Uninstall() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return Fail(SysError("open service manager"));
  std::wstring name = win::Wide(kName);
  ScHandle service(::OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return Fail(SysError("open service"));
  SERVICE_STATUS st{};
  (void)::ControlService(service.get(), SERVICE_CONTROL_STOP, &st);
  ::Sleep(1000);
  if (!::DeleteService(service.get())) return Fail(SysError("delete service"));
  return {};
}

bool IsService() {
  // Started by the service manager: the parent process is services.exe.
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  if (parent == 0) return false;
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == parent) return ::lstrcmpiW(e.szExeFile, L"services.exe") == 0;
  }
  return false;
}

Status Run(const std::vector<std::string>& args) {
  auto exe = OwnPath();
  if (!exe) return Fail(exe.error());
  Handler h{*exe, args, nullptr, win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr))};
  if (!h.stop_event) return Fail(SysError("stop event"));
  g_handler = &h;
  std::wstring name = win::Wide(kName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = ::StartServiceCtrlDispatcherW(table);
  DWORD err = ::GetLastError();
  g_handler = nullptr;
  if (!ok) return Fail(SysError("service dispatcher", err));
  return {};
}

}  // namespace orv::svc
