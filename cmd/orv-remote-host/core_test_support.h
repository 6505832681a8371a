// Helpers shared by the agent's tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "internal/base/log.h"

namespace orv::agent::coretest {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("orv-agent-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    old_ = log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTest(old_); }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  log::Sink old_;
};

}  // namespace orv::agent::coretest
