#include "tests/support/xvfb.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

namespace orv::testing {

Xvfb::Xvfb(int width, int height, bool set_display) : set_display_(set_display) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::string screen = fmt::format("{}x{}x24", width, height);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    // The write end must survive exec so Xvfb can report its display number.
    ::dup2(fds[1], 3);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             "+extension", "RANDR", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 15000) > 0) {
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    num.push_back(c);
  }
  ::close(fds[0]);
  if (num.empty()) return;
  display_ = ":" + num;
  if (set_display_) {
    if (const char* d = std::getenv("DISPLAY")) {
      had_display_ = true;
      old_display_ = d;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (set_display_ && !display_.empty()) {
    if (had_display_)
      ::setenv("DISPLAY", old_display_.c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
}

int RunWithDisplay(const std::string& display, const std::string& command) {
  std::string cmd = fmt::format("DISPLAY={} {}", display, command);
  int st = std::system(cmd.c_str());
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

}  // namespace orv::testing
