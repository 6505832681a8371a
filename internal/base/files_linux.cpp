#include "internal/base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::files {
namespace {

Error SysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    int err = errno;
    if (err == ENOENT) return Fail(Error(kNotExist).wrap(fmt::format("open {}", path)));
    return Fail(SysErr("open", path, err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Creates or truncates the file with `mode` and writes it whole; with `sync`
// the data is on the disk before the file is closed.
Status WriteWhole(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return Fail(SysErr("open", path, errno));
  // The file may have existed with wider permissions.
  if (::fchmod(f.fd, mode) != 0) return Fail(SysErr("chmod", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(f.fd) != 0) return Fail(SysErr("fsync", path, errno));
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return Fail(SysErr("close", path, errno));
  return {};
}

// Makes a rename in the directory of `path` durable.
Status SyncDirOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return Fail(SysErr("open", dir, errno));
  // Some file systems cannot sync a directory at all; there is nothing more to do then.
  if (::fsync(d.fd) != 0 && errno != EINVAL) return Fail(SysErr("fsync", dir, errno));
  return {};
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWhole(path, data, mode, false);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto st = WriteWhole(tmp, data, mode, true); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Errorf("rename {} {}: {}", tmp, path, std::strerror(errno)));
  return SyncDirOf(path);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysErr("mkdir", cur, errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysErr("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("mkdir {}: not a directory", path));
  return {};
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace orv::files
