#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace orv::testing {

#ifdef _WIN32
bool CanRun(const std::string& cmd) { return std::system((cmd + " >NUL 2>&1").c_str()) == 0; }

std::string NamespacePrefix() { return ""; }

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; i++) {
    auto p = std::filesystem::temp_directory_path() / fmt::format("orv-test-{:08x}", rd());
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}
#else
bool CanRun(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string NamespacePrefix() {
  if (CanRun("unshare -rn true")) return "unshare -rn";
  if (::geteuid() == 0 && CanRun("unshare -n true")) return "unshare -n";
  return "";
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

LogCapture::LogCapture() {
  prev_ = log::SetSinkForTest([this](std::string_view line) {
    std::string l(line);
    // "YYYY/MM/DD HH:MM:SS "
    if (l.size() >= 20 && l[4] == '/' && l[7] == '/' && l[13] == ':') l.erase(0, 20);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { log::SetSinkForTest(prev_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

bool LogCapture::Has(std::string_view text) const { return Count(text) > 0; }

int LogCapture::Count(std::string_view text) const {
  int n = 0;
  for (const auto& l : lines()) n += l.find(text) != std::string::npos;
  return n;
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

namespace {
// An arbitrary fixed start, far from the epoch.
constexpr std::chrono::seconds kStart(1700000000);
}  // namespace

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return std::chrono::system_clock::time_point(kStart) + elapsed_;
}

std::chrono::steady_clock::time_point FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(kStart) + elapsed_;
}

bool FakeClock::SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    elapsed_ += d;
    hook = on_sleep_;
  }
  if (hook) hook(d);
  return !stop.stop_requested();
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::OnSleep(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(mu_);
  on_sleep_ = std::move(hook);
}

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

}  // namespace orv::testing
