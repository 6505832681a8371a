// Finding and restarting this process's program on Linux: the new program
// replaces this process (exec), so it keeps the process id a supervisor knows.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions

#include "internal/base/log.h"
#include "internal/update/update.h"

extern char** environ;

namespace orv::update {
namespace {

// exec with the given arguments; returns errno on failure.
int execProgram(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), environ);
  return errno;
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Failf("executable path: {}", std::strerror(errno));
  std::string path(buf, static_cast<size_t>(n));
  // After the file has been renamed over, the link names the old file so.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<std::string> CurrentArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

Error RestartSelf(const std::string& exe, const std::vector<std::string>& args) {
  int err = execProgram(exe, args);
  Error e = Errorf("cannot start {}: {}", exe, std::strerror(err));
  // The new program does not start here at all: put the previous one back
  // (its marker stays, so the next start reports the failed update) and run it.
  const std::string backup = exe + ".old";
  if (::access(backup.c_str(), X_OK) == 0 && ::rename(backup.c_str(), exe.c_str()) == 0) {
    log::Infof("update: {}; starting the previous program again", e);
    err = execProgram(exe, args);
    return Errorf("{}; the previous program did not start either: {}", e, std::strerror(err));
  }
  return e;
}

}  // namespace orv::update
