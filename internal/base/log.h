// The process logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message", in local time, without fractions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace orv::log {

// Writes one line (a newline is added when missing).
void Line(std::string_view msg);
// Writes the line and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view msg);
// Writes the line only the first time this exact text is seen in the process.
void OnceLine(std::string_view msg);

template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// A line about one viewer session: "[sid] message".
template <typename... Args>
void Sessionf(std::string_view sid, fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format("[{}] {}", sid, fmt::format(f, std::forward<Args>(args)...)));
}

template <typename... Args>
void Oncef(fmt::format_string<Args...> f, Args&&... args) {
  OnceLine(fmt::format(f, std::forward<Args>(args)...));
}

// The date and time prefix for a given Unix time, in local time ("2026/01/02 03:04:05 ").
std::string Prefix(long long unix_seconds);

// Tests: send finished lines (prefix included) somewhere else; an empty function
// restores standard error. Returns the previous sink.
using Sink = std::function<void(std::string_view line)>;
Sink SetSinkForTest(Sink sink);

}  // namespace orv::log
