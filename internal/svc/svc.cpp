#include "internal/svc/svc.h"

#include <condition_variable>
#include <mutex>

namespace orv::svc {

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    // Backslashes count only in front of a quote: doubled there, and the quote escaped.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  // ... and in front of the closing quote.
  out.append(2 * slashes, '\\');
  out.push_back('"');
  return out;
}

std::string CommandLine(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += QuoteArg(p);
  }
  return out;
}

std::string ServiceCommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> parts{exe, "--service"};
  parts.insert(parts.end(), args.begin(), args.end());
  return CommandLine(parts);
}

std::string HelperCommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> parts{exe};
  parts.insert(parts.end(), args.begin(), args.end());
  return CommandLine(parts) + " --session-helper";
}

void Supervisor::Tick() {
  const uint32_t session = console_.ActiveSession();
  if (session == kNoConsoleSession) return;
  if (helper_ && session == session_ && helper_->Alive()) return;
  Stop();
  auto started = console_.Launch(session);
  if (!started) return;  // tried again on the next tick
  helper_ = std::move(*started);
  session_ = session;
}

void Supervisor::Stop() {
  if (!helper_) return;
  helper_->Terminate();
  helper_.reset();
}

void Supervise(Console& console, std::stop_token stop, std::chrono::milliseconds every) {
  Supervisor sup(console);
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    sup.Tick();
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, every, [] { return false; });
  }
  sup.Stop();
}

}  // namespace orv::svc
