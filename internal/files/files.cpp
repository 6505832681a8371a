#include "internal/files/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "internal/base/encoding.h"

namespace orv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBufferPoll = 5ms;

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the error number of a failed close, or 0.
  int close() {
    if (fd_ < 0) return 0;
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

// A running SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(ByteView data) {
    if (ctx_ && !data.empty()) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  }
  // Lower-case hex of the digest so far; ends the hash.
  std::string HexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return {};
    return HexEncode(ByteView(out, n));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string SysText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::generic_category().message(err));
}
std::string SysText(std::string_view op, std::string_view path, const std::error_code& ec) {
  return fmt::format("{} {}: {}", op, path, ec.message());
}

void Reply(Sender& out, const OrderedJson& msg) { (void)out.SendText(DumpCompact(msg)); }

OrderedJson ErrReply(std::string_view t, uint32_t id, std::string_view error) {
  OrderedJson m;
  m["t"] = t;
  m["id"] = id;
  m["error"] = error;
  return m;
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

// The last element of a path: trailing separators are dropped; "/" for a
// path of separators only, "." for an empty one.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && IsSep(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && IsSep(path[0])) return "/";
  auto i = path.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// Lexical cleaning: one separator between elements, no "." elements, ".."
// resolved against the element before it (or dropped at the root).
std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

std::vector<std::string> SystemRoots() {
#ifdef _WIN32
  std::vector<std::string> roots;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string r = fmt::format("{}:\\", c);
    std::error_code ec;
    if (fs::exists(r, ec)) roots.push_back(r);
  }
  return roots;
#else
  return {"/"};
#endif
}

std::string HomeFromEnv() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

// Typed members the way the rest of the agent reads viewers' JSON: absent or
// null keeps the default, a wrong type fails the request.
Status ReadStr(const Json& j, std::string_view key, std::string& out) {
  const Json* v = FindKeyFold(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Failf("{}: want string", key);
  out = v->get<std::string>();
  return {};
}

template <typename T>
Status ReadIntOf(const Json& j, std::string_view key, T& out) {
  const Json* v = FindKeyFold(j, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Failf("{}: out of range", key);
    out = static_cast<T>(u);
    return {};
  }
  if (v->is_number_integer()) {
    const auto s = v->get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min())) return Failf("{}: out of range", key);
    if (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return Failf("{}: out of range", key);
    out = static_cast<T>(s);
    return {};
  }
  return Failf("{}: want integer", key);
}

Status WriteAll(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::generic_category().message(errno));
    }
    if (n == 0) return Fail(std::generic_category().message(EIO));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// ---- pure helpers ----

Result<Request> DecodeRequest(std::string_view text) {
  auto parsed = ParseJson(text, JsonLimits{kMaxJsonDepth, kMaxRequestBytes});
  if (!parsed) return Fail(parsed.error().wrap("file request"));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("file request: not an object");
  Request r;
  Status st;
  auto run = [&](Status s) {
    if (st && !s) st = std::move(s);
  };
  run(ReadStr(j, "t", r.T));
  run(ReadStr(j, "path", r.Path));
  run(ReadIntOf(j, "id", r.ID));
  run(ReadStr(j, "name", r.Name));
  run(ReadStr(j, "dir", r.Dir));
  run(ReadIntOf(j, "size", r.Size));
  run(ReadStr(j, "to", r.To));
  run(ReadStr(j, "sha256", r.SHA));
  if (!st) return Fail(st.error().wrap("file request"));
  return r;
}

std::string ParentOf(std::string_view path) {
  auto i = path.find_last_of('/');
  if (i == std::string_view::npos) return Clean("");
  return Clean(path.substr(0, i + 1));
}

void SortEntries(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return a.Name < b.Name;
  });
}

Result<std::string> UploadName(std::string_view name) {
  // A name that is not one plain element is refused outright rather than cut
  // to its last element: the viewer then learns its file was not written
  // where it asked, instead of finding it under another name.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return Fail("invalid file name");
  return std::string(name);
}

// ---- the service ----

struct Service::Upload {
  Fd fd;
  Sha256 hash;
  std::string path;
  uint32_t next = 0;  // guarded by mu_
};

struct Service::Download {
  Key key;
  bool cancelled = false;  // guarded by mu_
  bool done = false;       // guarded by mu_
  std::thread thread;      // guarded by mu_
};

namespace {
ServiceOptions WithHome(ServiceOptions opt) {
  if (opt.Home.empty()) opt.Home = HomeFromEnv();
  return opt;
}
}  // namespace

Service::Service(ServiceOptions opt) : opt_(WithHome(std::move(opt))) {}

Service::~Service() {
  std::vector<ChannelId> open;
  {
    std::lock_guard lock(mu_);
    open.assign(open_.begin(), open_.end());
  }
  for (ChannelId ch : open) CloseChannel(ch);
  // Downloads of channels closed earlier may still be ending.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& d : downloads_) d->cancelled = true;
    for (auto& d : downloads_) threads.push_back(std::move(d->thread));
    downloads_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

ChannelId Service::OpenChannel() {
  std::lock_guard lock(mu_);
  const ChannelId ch = next_channel_++;
  open_.insert(ch);
  return ch;
}

void Service::CloseChannel(ChannelId ch) {
  {
    std::lock_guard lock(mu_);
    open_.erase(ch);
  }
  EndTransfers(ch);
}

void Service::EndTransfers(ChannelId ch) {
  std::vector<std::shared_ptr<Upload>> uploads;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (it->first.first == ch) {
        uploads.push_back(std::move(it->second));
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(downloads_, [&](const std::shared_ptr<Download>& d) {
      if (d->key.first != ch) return false;
      d->cancelled = true;
      threads.push_back(std::move(d->thread));
      return true;
    });
  }
  wake_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // An upload never finished is not left half written.
  for (const auto& u : uploads) RemoveQuietly(u->path);
}

void Service::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    std::erase_if(downloads_, [&](const std::shared_ptr<Download>& d) {
      if (!d->done) return false;
      ended.push_back(std::move(d->thread));
      return true;
    });
  }
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

Status Service::allowed(const std::string& path) const {
  if (opt_.MayTouch && !opt_.MayTouch(path)) return Fail(std::generic_category().message(EACCES));
  return {};
}

void Service::HandleText(ChannelId ch, const std::shared_ptr<Sender>& out, std::string_view msg) {
  {
    std::lock_guard lock(mu_);
    if (!open_.contains(ch)) return;
  }
  reap();
  auto r = DecodeRequest(msg);
  if (!r) {
    OrderedJson m;
    m["t"] = "err";
    m["error"] = "bad json";
    Reply(*out, m);
    return;
  }
  const std::string& t = r->T;
  if (t == "ls") {
    list(*out, *r);
  } else if (t == "get") {
    get(ch, out, *r);
  } else if (t == "put") {
    putStart(ch, *out, *r);
  } else if (t == "put_done") {
    putDone(ch, *out, *r);
  } else if (t == "mkdir" || t == "rm" || t == "rename") {
    pathOp(*out, *r);
  } else if (t == "cancel") {
    cancel(ch, r->ID);
  } else {
    OrderedJson m;
    m["t"] = "err";
    m["error"] = "unknown " + t;
    Reply(*out, m);
  }
}

// ---- listing ----

void Service::list(Sender& out, const Request& r) {
  OrderedJson m;
  m["t"] = "ls";
  m["path"] = r.Path;
  auto entry_json = [](const Entry& e) {
    OrderedJson j;
    j["name"] = e.Name;
    j["size"] = e.Size;
    j["dir"] = e.Dir;
    j["mtime"] = e.MTime;
    return j;
  };
  if (r.Path.empty()) {
    OrderedJson entries = OrderedJson::array();
    for (const auto& root : opt_.Roots ? opt_.Roots() : SystemRoots()) entries.push_back(entry_json({root, 0, true, 0}));
    if (!opt_.Home.empty()) entries.push_back(entry_json({opt_.Home, 0, true, 0}));
    m["entries"] = std::move(entries);
    Reply(out, m);
    return;
  }

  std::vector<Entry> entries;
  std::error_code ec;
  if (auto ok = allowed(r.Path); !ok) {
    m["error"] = fmt::format("open {}: {}", r.Path, ok.error());
    Reply(out, m);
    return;
  }
  fs::directory_iterator it(r.Path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 && ::lstat(p.c_str(), &st) != 0) continue;  // no metadata: left out
    Entry e;
    e.Name = p.filename().string();
    e.Dir = S_ISDIR(st.st_mode);
    e.Size = static_cast<int64_t>(st.st_size);
    e.MTime = static_cast<int64_t>(st.st_mtime);
    entries.push_back(std::move(e));
  }
  if (ec) {
    m["error"] = SysText("open", r.Path, ec);
    Reply(out, m);
    return;
  }
  SortEntries(entries);
  m["parent"] = ParentOf(r.Path);
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries) list.push_back(entry_json(e));
  m["entries"] = std::move(list);
  Reply(out, m);
}

// ---- download ----

void Service::get(ChannelId ch, const std::shared_ptr<Sender>& out, const Request& r) {
  auto d = std::make_shared<Download>();
  d->key = {ch, r.ID};
  std::lock_guard lock(mu_);
  if (!open_.contains(ch)) return;
  d->thread = std::thread([this, d, out, path = r.Path, id = r.ID] {
    runDownload(d, out, path, id);
    std::lock_guard lock(mu_);
    d->done = true;
  });
  downloads_.push_back(std::move(d));
}

bool Service::waitForRoom(const Download& d, Sender& out) {
  while (out.BufferedAmount() > kMaxBuffered) {
    if (!out.Usable()) return false;
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, kBufferPoll, [&] { return d.cancelled; })) return false;
  }
  return true;
}

void Service::runDownload(const std::shared_ptr<Download>& d, const std::shared_ptr<Sender>& out, std::string path,
                          uint32_t id) {
  if (auto ok = allowed(path); !ok) {
    Reply(*out, ErrReply("get_err", id, fmt::format("open {}: {}", path, ok.error())));
    return;
  }
  // Not blocking on open: a FIFO without a writer must not hold this thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    Reply(*out, ErrReply("get_err", id, SysText("open", path, errno)));
    return;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    Reply(*out, ErrReply("get_err", id, SysText("stat", path, errno)));
    return;
  }
  // Only regular files end: a device or a pipe could stream or block for ever.
  if (!S_ISREG(st.st_mode)) {
    Reply(*out, ErrReply("get_err", id, fmt::format("open {}: not a regular file", path)));
    return;
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  {
    OrderedJson m;
    m["t"] = "get_start";
    m["id"] = id;
    m["name"] = BaseName(path);
    m["size"] = size;
    Reply(*out, m);
  }

  Sha256 hash;
  Bytes buf(kChunkHeader + kDownloadChunkPayload);
  uint32_t seq = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (d->cancelled) return;
    }
    if (!out->Usable()) return;
    ssize_t n;
    do {
      n = ::read(fd.get(), buf.data() + kChunkHeader, kDownloadChunkPayload);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      Reply(*out, ErrReply("get_err", id, SysText("read", path, errno)));
      return;
    }
    if (n == 0) break;
    const ByteView payload(buf.data() + kChunkHeader, static_cast<size_t>(n));
    hash.Update(payload);
    buf[0] = kDownloadChunk;
    PutBE32(buf.data() + 1, id);
    PutBE32(buf.data() + 5, seq);
    // The right may have gone while the chunk waited for room.
    if (!waitForRoom(*d, *out) || !out->Usable()) return;
    if (!out->Send(ByteView(buf.data(), kChunkHeader + static_cast<size_t>(n)))) return;
    ++seq;
  }
  OrderedJson m;
  m["t"] = "get_done";
  m["id"] = id;
  m["size"] = size;
  m["sha256"] = hash.HexDigest();
  m["chunks"] = seq;
  Reply(*out, m);
}

// ---- upload ----

void Service::putStart(ChannelId ch, Sender& out, const Request& r) {
  auto name = UploadName(r.Name);
  if (!name) {
    Reply(out, ErrReply("put_err", r.ID, name.error().text()));
    return;
  }
  const std::string dir = r.Dir.empty() ? opt_.Home : r.Dir;
  if (dir.empty()) {
    Reply(out, ErrReply("put_err", r.ID, "home folder unknown"));
    return;
  }
  const std::string path = (fs::path(dir) / *name).string();
  if (auto ok = allowed(path); !ok) {
    Reply(out, ErrReply("put_err", r.ID, fmt::format("open {}: {}", path, ok.error())));
    return;
  }
  // Not blocking: writing into a FIFO must fail rather than hold the channel.
  auto u = std::make_shared<Upload>();
  u->fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!u->fd.valid()) {
    Reply(out, ErrReply("put_err", r.ID, SysText("open", path, errno)));
    return;
  }
  u->path = path;
  std::shared_ptr<Upload> earlier;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    if (!open_.contains(ch)) {
      closed = true;
    } else {
      auto& slot = uploads_[{ch, r.ID}];
      earlier = std::move(slot);
      slot = u;
    }
  }
  if (closed) {
    RemoveQuietly(path);
    return;
  }
  // An earlier upload under this id ends unfinished; its file goes unless it
  // is the one just opened again.
  if (earlier && earlier->path != path) RemoveQuietly(earlier->path);
  OrderedJson m;
  m["t"] = "put_ready";
  m["id"] = r.ID;
  m["path"] = path;
  Reply(out, m);
}

void Service::HandleBinary(ChannelId ch, const std::shared_ptr<Sender>& out, ByteView msg) {
  if (msg.size() < kChunkHeader || msg[0] != kUploadChunk) return;
  const uint32_t id = GetBE32(msg.data() + 1);
  const uint32_t seq = GetBE32(msg.data() + 5);
  std::shared_ptr<Upload> u;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find({ch, id});
    if (it == uploads_.end()) return;
    if (it->second->next == seq) {
      ++it->second->next;
      u = it->second;
    }
  }
  if (!u) {
    Reply(*out, ErrReply("put_err", id, "chunk out of order"));
    return;
  }
  const ByteView payload = msg.subspan(kChunkHeader);
  if (auto st = WriteAll(u->fd.get(), payload); !st) {
    // The upload cannot be completed: it ends here, and its file goes.
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      auto it = uploads_.find({ch, id});
      if (it != uploads_.end() && it->second == u) {
        uploads_.erase(it);
        mine = true;
      }
    }
    if (mine) RemoveQuietly(u->path);
    Reply(*out, ErrReply("put_err", id, fmt::format("write {}: {}", u->path, st.error())));
    return;
  }
  u->hash.Update(payload);
}

void Service::putDone(ChannelId ch, Sender& out, const Request& r) {
  std::shared_ptr<Upload> u;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find({ch, r.ID});
    if (it != uploads_.end()) {
      u = std::move(it->second);
      uploads_.erase(it);
    }
  }
  if (!u) {
    Reply(out, ErrReply("put_err", r.ID, "unknown upload"));
    return;
  }
  if (int err = u->fd.close(); err != 0) {
    RemoveQuietly(u->path);
    Reply(out, ErrReply("put_err", r.ID, SysText("close", u->path, err)));
    return;
  }
  const std::string digest = u->hash.HexDigest();
  if (!r.SHA.empty() && r.SHA != digest) {
    RemoveQuietly(u->path);
    Reply(out, ErrReply("put_err", r.ID, "sha256 mismatch"));
    return;
  }
  OrderedJson m;
  m["t"] = "put_ok";
  m["id"] = r.ID;
  m["path"] = u->path;
  m["sha256"] = digest;
  Reply(out, m);
}

void Service::cancel(ChannelId ch, uint32_t id) {
  std::shared_ptr<Upload> u;
  {
    std::lock_guard lock(mu_);
    for (auto& d : downloads_)
      if (d->key == Key{ch, id}) d->cancelled = true;
    auto it = uploads_.find({ch, id});
    if (it != uploads_.end()) {
      u = std::move(it->second);
      uploads_.erase(it);
    }
  }
  wake_.notify_all();
  if (u) RemoveQuietly(u->path);
}

// ---- folders and names ----

void Service::pathOp(Sender& out, const Request& r) {
  std::string error;
  std::error_code ec;
  const char* op = r.T == "mkdir" ? "mkdir" : r.T == "rm" ? "remove" : "rename";
  const std::string what = r.T == "rename" ? fmt::format("{} {}", r.Path, r.To) : r.Path;
  if (r.Path.empty() || (r.T == "rename" && r.To.empty())) {
    error = SysText(op, what, ENOENT);
  } else if (auto ok = allowed(r.Path); !ok) {
    error = fmt::format("{} {}: {}", op, what, ok.error());
  } else if (auto ok_to = r.T == "rename" ? allowed(r.To) : Status{}; !ok_to) {
    error = fmt::format("{} {}: {}", op, what, ok_to.error());
  } else {
    if (r.T == "mkdir") {
      fs::create_directories(r.Path, ec);
    } else if (r.T == "rm") {
      fs::remove_all(r.Path, ec);
    } else {
      fs::rename(r.Path, r.To, ec);
    }
    if (ec) error = SysText(op, what, ec);
  }
  OrderedJson m;
  m["t"] = r.T;
  m["path"] = r.Path;
  m["ok"] = error.empty();
  m["error"] = error;
  Reply(out, m);
}

}  // namespace orv::files
