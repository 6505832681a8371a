// Service mode under the real service manager (Wine's, in the tests): this
// program installs itself as the service, which keeps a helper copy of it
// running; the helper writes its process id to a marker file and waits.
#include "internal/svc/svc.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/win_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace orv::svc {
namespace {

std::string ExePath() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return win::Narrow(std::wstring_view(buf, n));
}

DWORD MarkerPid(const std::string& marker) {
  auto text = files::ReadFile(marker);
  if (!text || text->empty()) return 0;
  return static_cast<DWORD>(std::stoul(*text));
}

bool ProcessRunning(DWORD pid) {
  win::Handle h(::OpenProcess(0x1000, FALSE, pid));
  DWORD code = 0;
  return h && ::GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

bool ServiceExists() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  SC_HANDLE s = ::OpenServiceW(scm, L"orv-remote-agent", SERVICE_QUERY_STATUS);
  if (s) ::CloseServiceHandle(s);
  ::CloseServiceHandle(scm);
  return s != nullptr;
}

TEST(CommandLine, CommandLineToArgvWReadsItBack) {
  const std::vector<std::string> args = {"exe", "", "two words", "say \"hi\"", "C:\\Program Files\\orv\\",
                                         "back\\\\\"quote", "--name=手動 花子"};
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(win::Wide(CommandLine(args)).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; i++) back.push_back(win::Narrow(argv[i]));
  ::LocalFree(argv);
  EXPECT_EQ(back, args);
}

TEST(Service, InstallsSupervisesItsHelperAndUninstalls) {
  if (ServiceExists()) (void)Uninstall();  // left by an interrupted run
  orv::testing::TempDir dir;
  const std::string marker = dir.file("helper.pid");
  auto installed = Install(ExePath(), {"--marker", marker});
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(ServiceExists());

  auto again = Install(ExePath(), {"--marker", marker});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "service already exists; run uninstall first");

  // The service starts the helper with the installing arguments.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return MarkerPid(marker) != 0; }, std::chrono::seconds(30)))
      << "no helper";
  const DWORD first = MarkerPid(marker);
  EXPECT_TRUE(ProcessRunning(first));

  // A helper that dies is started again within a tick or two.
  {
    win::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, first));
    ASSERT_TRUE(h);
    ::TerminateProcess(h.get(), 9);
  }
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return MarkerPid(marker) != first && MarkerPid(marker) != 0; },
                                      std::chrono::seconds(15)))
      << "not restarted";
  const DWORD second = MarkerPid(marker);

  // Removing the service stops it, and stopping ends the helper.
  ASSERT_TRUE(Uninstall());
  EXPECT_TRUE(orv::testing::WaitUntil([&] { return !ProcessRunning(second); }, std::chrono::seconds(15)));
  EXPECT_TRUE(orv::testing::WaitUntil([&] { return !ServiceExists(); }, std::chrono::seconds(15)));
}

}  // namespace
}  // namespace orv::svc

// The same program is the service ("--service") and its helper
// ("--session-helper"), with "--marker <file>" from the installing arguments.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string marker;
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--marker") marker = args[i + 1];
  if (!args.empty() && args.front() == "--service") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return orv::svc::Run(rest) ? 0 : 1;
  }
  if (!args.empty() && args.back() == "--session-helper") {
    (void)orv::files::WriteFileAtomic(marker, std::to_string(::GetCurrentProcessId()), 0600);
    for (;;) ::Sleep(1000);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
