// Self-update: asks the control server whether a newer build exists for this
// platform, downloads it over https, checks the server's Ed25519 signature
// (with the key pinned at enrollment) and the SHA-256 digest, puts the new
// program in place of the installed one in one rename and restarts.
//
// Threading: Run is one background task; Once, Check and Verify run on the
// caller's thread and share nothing between calls. Busy and AfterApply are
// called on that same thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/update/manifest.h"

namespace orv::update {

// Fetches an address with GET; the body goes to `sink` piece by piece, and a
// sink that returns false ends the transfer early (not an error). Returns the
// HTTP status, or a transport error. Two implementations: libcurl (NewFetcher)
// and the fake of the tests.
//
// Threading: one call at a time per caller; calls may come from any thread.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<int> Get(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop,
                          const std::function<bool(std::string_view)>& sink) = 0;
};
// The libcurl fetcher (system trust store, plus ORV_EXTRA_CA_FILE when set).
Fetcher& DefaultFetcher();

inline constexpr uint64_t kMaxDownload = 512ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kCheckTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::minutes(30);
inline constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::hours(6);
inline constexpr std::chrono::milliseconds kFirstDelay = std::chrono::seconds(30);

struct Options {
  std::string Server;     // the control server's base URL
  std::string Platform;   // this build's platform name
  std::string Version;    // the running version
  std::string ServerKey;  // base64 of the pinned 32-byte Ed25519 key
  std::chrono::milliseconds Interval{0};  // not positive: 6 hours
  // True while viewers are connected: the update is put off. Any thread.
  std::function<bool()> Busy;
  // Called after a successful replacement instead of restarting the process.
  std::function<void()> AfterApply;

  // The installed program to replace; empty: this process's executable.
  std::string Executable;
  // Where downloads are kept until verified; empty: the system's temporary directory.
  std::string TempDir;
  // Null: DefaultFetcher(), SystemClock().
  Fetcher* fetcher = nullptr;
  Clock* clock = nullptr;
  std::chrono::milliseconds FirstDelay = kFirstDelay;
  uint64_t MaxDownload = kMaxDownload;
};

// A round ended by a stop request (Run does not log it).
inline const ErrorKind kStopped{"stopped"};

// The background loop: returns when `stop` is requested, or at once when
// Server or Platform is empty.
void Run(std::stop_token stop, const Options& o);
// One complete check, download, verification and replacement.
Status Once(std::stop_token stop, const Options& o);
// The update check alone.
Result<Manifest> Check(std::stop_token stop, const Options& o);
// The manifest's signature and the downloaded file's digest.
Status Verify(const Manifest& m, const std::string& file, const Options& o);

// Internals, exposed for the tests.
Result<std::string> download(std::stop_token stop, const Manifest& m, const Options& o);
// Writes `new_file` beside `exe` under a temporary name, flushes it, makes it
// executable and renames it over `exe` in one step; the previous program is
// kept as exe + ".old". On any failure `exe` is left as it was.
Status replaceExecutable(const std::string& new_file, const std::string& exe);
Status copyFile(const std::string& src, const std::string& dst, unsigned mode);

// The record of an applied update that the next start reads: written beside
// the executable as exe + ".update-pending" once the new program is in place.
Status WritePendingMarker(const std::string& exe, std::string_view from, std::string_view to);
// Reads and removes the record; returns the line to log about it, if any:
// the update took (this is the new version) or it did not start.
std::optional<std::string> TakePendingMarker(const std::string& exe, std::string_view running);

// Platform parts (restart_linux.cpp).
// The path of this process's executable with symbolic links resolved.
Result<std::string> ExecutablePath();
// The arguments this process was started with, without the program name.
std::vector<std::string> CurrentArguments();
// Starts `exe` with `args` in place of this process (same environment and
// working directory). Returns only when that failed; then `exe` has been put
// back to the previous program (exe + ".old") where one exists.
Error RestartSelf(const std::string& exe, const std::vector<std::string>& args);

}  // namespace orv::update
