#include "internal/base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

namespace orv::log {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
Sink& CurrentSink() {
  static Sink sink;
  return sink;
}
std::set<std::string>& Seen() {
  static std::set<std::string> seen;
  return seen;
}

}  // namespace

std::string Prefix(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Line(std::string_view msg) {
  std::string line = Prefix(std::time(nullptr));
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Sink sink;
  {
    std::lock_guard lock(Mu());
    sink = CurrentSink();
  }
  if (sink) {
    sink(line);
    return;
  }
  // One write per line keeps lines from different threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FatalLine(std::string_view msg) {
  Line(msg);
  std::exit(1);
}

void OnceLine(std::string_view msg) {
  {
    std::lock_guard lock(Mu());
    if (!Seen().emplace(msg).second) return;
  }
  Line(msg);
}

Sink SetSinkForTest(Sink sink) {
  std::lock_guard lock(Mu());
  Sink old = std::move(CurrentSink());
  CurrentSink() = std::move(sink);
  return old;
}

}  // namespace orv::log
