// Tests and benchmarks only: a private desktop for element discovery: an
// Xvfb, a window manager (openbox), a private D-Bus session bus and the
// accessibility bus launched on it, and child processes (the applications)
// in process groups of their own, ended with their objects.
//
// Threads: one thread; the rig sets DBUS_SESSION_BUS_ADDRESS of the process
// for as long as it lives, before libatspi first connects.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

namespace orv::uielem::rig {

// A child process in a process group of its own; SIGTERM (then SIGKILL) to
// the group when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      if (!std::getenv("ORV_UIELEM_TEST_VERBOSE")) {
        dup2(null, 1);
        dup2(null, 2);
      }
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

inline bool Have(const std::string& cmd) {
  return std::system(("command -v " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether GTK 3 can be used from the system's Python.
inline bool HaveGtkPython() {
  return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"3.0\"); "
                     "from gi.repository import Gtk' >/dev/null 2>&1") == 0;
}

class Desktop {
 public:
  Desktop(int w, int h) {
    if (!Have("Xvfb") || !Have("dbus-daemon") || !Have("openbox") || !Have("xprop") ||
        access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0)
      return;
    xvfb_ = std::make_unique<testing::Xvfb>(w, h);
    if (!xvfb_->ok()) return;
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!p) return;
    char addr[512] = {0}, pid[32] = {0};
    bool got = fgets(addr, sizeof addr, p) && fgets(pid, sizeof pid, p);
    pclose(p);
    if (!got) return;
    std::string a(addr);
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    bus_pid_ = std::atoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"});
    launcher_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    // The launcher announces the accessibility bus on the root window.
    ok_ = testing::WaitUntil(
        [&] { return testing::RunWithDisplay(xvfb_->display(), "xprop -root AT_SPI_BUS | grep -q unix") == 0; },
        std::chrono::seconds(10));
  }
  ~Desktop() {
    launcher_.reset();
    wm_.reset();
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    xvfb_.reset();
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const { return ok_; }
  const std::string& display() const { return xvfb_->display(); }

 private:
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<Child> wm_;
  std::unique_ptr<Child> launcher_;
  pid_t bus_pid_ = -1;
  bool ok_ = false;
};

}  // namespace orv::uielem::rig
