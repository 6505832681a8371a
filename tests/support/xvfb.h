// Test helper: a private Xvfb server on a free display number.
#pragma once

#include <string>
#include <sys/types.h>

namespace orv::testing {

class Xvfb {
 public:
  // Starts "Xvfb -displayfd" with one screen of the given size and depth 24;
  // `ok()` tells whether it came up. With `set_display` the process's DISPLAY
  // variable points at it until the server is stopped.
  explicit Xvfb(int width = 1280, int height = 720, bool set_display = true);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string old_display_;
  bool had_display_ = false;
  bool set_display_ = false;
};

// Runs a shell command with DISPLAY set to `display`; returns its exit status.
int RunWithDisplay(const std::string& display, const std::string& command);

}  // namespace orv::testing
