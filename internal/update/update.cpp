#include "internal/update/update.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/url.h"

namespace orv::update {
namespace {

Clock& clockOf(const Options& o) { return o.clock ? *o.clock : SystemClock(); }
Fetcher& fetcherOf(const Options& o) { return o.fetcher ? *o.fetcher : DefaultFetcher(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Error sysError(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Removes a file when it goes, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Result<Manifest> Check(std::stop_token stop, const Options& o) {
  std::string base = o.Server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + "/api/v1/update?platform=" + url::QueryEscape(o.Platform) +
                              "&version=" + url::QueryEscape(o.Version);
  std::string body;
  bool too_long = false;
  auto status = fetcherOf(o).Get(address, kCheckTimeout, stop, [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxManifest) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  if (!status) {
    if (stop.stop_requested()) return Fail(kStopped);
    return Fail(status.error());
  }
  if (*status != 200) return Fail(Errorf("update: HTTP {}", *status).with_status(*status));
  if (too_long) return Fail("update: manifest larger than 1 MiB");
  return ParseManifest(body);
}

Result<std::string> download(std::stop_token stop, const Manifest& m, const Options& o) {
  // Only "https://" followed by a host counts; the scheme in any letter case.
  const std::string scheme_part = lower(m.URL.substr(0, 8));
  if (scheme_part != "https://" || m.URL.size() <= 8 || m.URL.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail("配布 URL は https のみ受け付けます");
  }
  std::string dir = o.TempDir;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  std::string path = dir + "/orv-remote-update-XXXXXX";
  int raw = ::mkostemp(path.data(), O_CLOEXEC);
  if (raw < 0) return Fail(sysError("download: create", path));
  Fd fd(raw);
  RemoveOnExit cleanup(path);

  // At most one byte more than the limit is kept: that byte shows the
  // download is too large.
  const uint64_t keep = o.MaxDownload + 1;
  uint64_t written = 0;
  bool write_failed = false;
  auto status = fetcherOf(o).Get(m.URL, kDownloadTimeout, stop, [&](std::string_view piece) {
    if (piece.size() > keep - written) piece = piece.substr(0, static_cast<size_t>(keep - written));
    if (!writeAll(fd.get(), piece)) {
      write_failed = true;
      return false;
    }
    written += piece.size();
    return written < keep;
  });
  if (!status) {
    if (stop.stop_requested()) return Fail(kStopped);
    return Fail(status.error());
  }
  if (write_failed) return Fail(sysError("download: write", path));
  if (*status != 200) return Fail(Errorf("download: HTTP {}", *status).with_status(*status));
  if (!fd.close()) return Fail(sysError("download: close", path));
  if (written >= keep) return Fail("配布物が大きすぎます");
  cleanup.release();
  return path;
}

Status Verify(const Manifest& m, const std::string& file, const Options& o) {
  auto key = Base64Decode(o.ServerKey);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return Fail("サーバー公開鍵がピン留めされていません");
  auto sig = Base64Decode(m.Sig);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) return Fail("署名の形式が不正です");
  const std::string message = o.Platform + "|" + m.Version + "|" + lower(m.SHA256);
  if (!crypto::Ed25519Verify(*key, AsBytes(message), *sig)) return Fail("サーバー署名が一致しません");

  auto digest = crypto::Sha256File(file);
  if (!digest) return Fail(digest.error());
  const std::string got = HexEncode(*digest);
  if (got != lower(m.SHA256)) return Failf("SHA-256 が一致しません (got {})", got);
  return {};
}

Status copyFile(const std::string& src, const std::string& dst, unsigned mode) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(sysError("open", src));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return Fail(sysError("create", dst));
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", src));
    }
    if (n == 0) break;
    if (!writeAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return Fail(sysError("write", dst));
    }
  }
  if (::fsync(out.get()) != 0) return Fail(sysError("flush", dst));
  if (!out.close()) return Fail(sysError("close", dst));
  return {};
}

Status replaceExecutable(const std::string& new_file, const std::string& exe) {
  const std::filesystem::path exe_path(exe);
  const std::string dir = exe_path.parent_path().string();
  const std::string backup = exe + ".old";

  // The new program goes beside the old one first, so that the final step is
  // one rename within the directory: the program at `exe` is at every moment
  // either the whole old one or the whole new one.
  std::string staged = exe + ".new-XXXXXX";
  int raw = ::mkostemp(staged.data(), O_CLOEXEC);
  if (raw < 0) return Fail(sysError("create", staged));
  ::close(raw);
  RemoveOnExit cleanup(staged);
  if (auto st = copyFile(new_file, staged, 0755); !st) return st;
  if (::chmod(staged.c_str(), 0755) != 0) return Fail(sysError("chmod", staged));

  // The previous program is kept as the backup: a second name for the same
  // file where the file system allows it, else a copy.
  ::unlink(backup.c_str());
  if (::link(exe.c_str(), backup.c_str()) != 0) {
    struct stat st{};
    unsigned mode = ::stat(exe.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (auto c = copyFile(exe, backup, mode); !c) return Fail(c.error().wrap("旧バイナリを退避できません"));
  }
  if (::rename(staged.c_str(), exe.c_str()) != 0) return Fail(sysError("rename", exe));
  cleanup.release();
  // The rename itself reaches the disk with the directory.
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
  return {};
}

Status WritePendingMarker(const std::string& exe, std::string_view from, std::string_view to) {
  Json j = {{"from", std::string(from)}, {"to", std::string(to)}};
  return files::WriteFileAtomic(exe + ".update-pending", DumpCompact(j) + "\n", 0644);
}

std::optional<std::string> TakePendingMarker(const std::string& exe, std::string_view running) {
  const std::string path = exe + ".update-pending";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  in.close();
  ::unlink(path.c_str());
  std::string from, to;
  if (auto j = ParseJson(text, JsonLimits{4, 4096}); j && j->is_object()) {
    from = GetString(*j, "from").value_or("");
    to = GetString(*j, "to").value_or("");
  }
  if (!to.empty() && to == running) return fmt::format("update: now running {} (updated from {})", to, from);
  return fmt::format("update: the update to {} did not start; running {}", to.empty() ? "(unknown)" : to, running);
}

Status Once(std::stop_token stop, const Options& o) {
  auto m = Check(stop, o);
  if (!m) return Fail(m.error());
  if (!m->Update) return {};
  log::Infof("update: {} -> {} が公開されています", o.Version, m->Version);
  // Only a strictly newer version is taken: an old signed manifest replayed
  // (or a server offering a step back) must not downgrade the program.
  if (!IsNewer(m->Version, o.Version)) {
    return Failf("update: offered version {} is not newer than {}", m->Version, o.Version);
  }
  if (o.Busy && o.Busy()) {
    log::Infof("update: セッション中なので次回に見送ります");
    return {};
  }
  auto file = download(stop, *m, o);
  if (!file) return Fail(file.error());
  RemoveOnExit cleanup(*file);
  if (auto st = Verify(*m, *file, o); !st) return Fail(st.error().wrap("検証に失敗したので破棄します"));
  log::Infof("update: 検証 OK。{} を適用します", m->Version);

  std::string exe = o.Executable;
  if (exe.empty()) {
    auto p = ExecutablePath();
    if (!p) return Fail(p.error());
    exe = *p;
  }
  if (auto st = replaceExecutable(*file, exe); !st) return st;
  if (auto st = WritePendingMarker(exe, o.Version, m->Version); !st) log::Infof("update: {}", st.error());
  log::Infof("update: {} を適用しました。再起動します", m->Version);
  if (o.AfterApply) {
    o.AfterApply();
  } else {
    Error e = RestartSelf(exe, CurrentArguments());
    log::Infof("update: {}", e);
  }
  return {};
}

void Run(std::stop_token stop, const Options& o) {
  if (o.Server.empty() || o.Platform.empty()) return;
  const auto interval = o.Interval.count() > 0 ? o.Interval : kDefaultInterval;
  Clock& clock = clockOf(o);
  if (!clock.SleepFor(o.FirstDelay, stop)) return;
  while (!stop.stop_requested()) {
    if (auto st = Once(stop, o); !st && !st.error().is(kStopped) && !stop.stop_requested()) {
      log::Infof("update: {}", st.error());
    }
    if (!clock.SleepFor(interval, stop)) return;
  }
}

}  // namespace orv::update
