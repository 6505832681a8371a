// Tests only: the development control server (tools/devserver) as a child
// process on 127.0.0.1 with a data folder of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orv::testing {

// The development control server's script beside this tree, its npm packages
// installed once for all test processes; "" when node or the packages cannot
// be had.
inline std::string DevServerScript() {
  static const std::string script = [] {
    const auto dir = std::filesystem::path(ORV_SOURCE_DIR) / "tools" / "devserver";
    if (!std::filesystem::exists(dir / "server.js")) return std::string();
    if (std::system("node --version >/dev/null 2>&1") != 0) return std::string();
    if (!std::filesystem::exists(dir / "node_modules" / "ws")) {
      // Test processes run side by side: one installs, the others wait for it.
      const std::string cmd = "cd '" + dir.string() +
                              "' && flock /tmp/orv-devserver-npm.lock sh -c "
                              "'[ -d node_modules/ws ] || npm ci --no-audit --no-fund --loglevel=error' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return std::string();
    }
    return std::filesystem::exists(dir / "node_modules" / "ws") ? (dir / "server.js").string() : std::string();
  }();
  return script;
}

// One server process at a time; its data folder outlives a Stop, so a restart
// (on the same port, say) finds the devices it had.
class DevServerProcess {
 public:
  // Starts `node script --port PORT --data DIR --quiet extra...` (port 0: a
  // free one) and waits for its listening line (and its download listener's,
  // when it has one).
  bool Start(const std::string& script, const std::vector<std::string>& extra = {}, int port = 0) {
    using namespace std::chrono_literals;
    Stop();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {"node", script, "--port", std::to_string(port), "--data", data_.path(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    bool downloads = false;
    for (const auto& a : extra) downloads = downloads || a == "--publish" || a == "--downloads-port";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) return false;
    static const std::regex listening("devserver listening on (http://127\\.0\\.0\\.1:([0-9]+))\n");
    static const std::regex download_line("devserver downloads on \\S+ \\(certificate (.+)\\)\n");
    std::string text;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
      std::smatch m, c;
      if (std::regex_search(text, m, listening) && (!downloads || std::regex_search(text, c, download_line))) {
        base_ = m[1];
        port_ = std::stoi(m[2]);
        if (downloads) cert_ = c[1];
        return true;
      }
    }
    return false;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }
  ~DevServerProcess() { Stop(); }
  const std::string& base() const { return base_; }
  int port() const { return port_; }
  // The download listener's certificate file.
  const std::string& cert() const { return cert_; }
  const std::string& data() const { return data_.path(); }

 private:
  TempDir data_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string base_, cert_;
  int port_ = 0;
};

}  // namespace orv::testing
