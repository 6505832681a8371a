// The file-transfer service: a viewer with the files right browses the
// device's file system, downloads and uploads files, and creates, deletes and
// renames files and folders over one message channel. Requests and replies
// are JSON text messages; file contents travel as binary chunks with a 9-byte
// header (kind, transfer id, sequence number, all big-endian).
//
// One Service serves the whole agent. Each viewer's channel is a scope of its
// own (OpenChannel): transfer ids are the viewer's, so they are kept per
// scope and one viewer cannot touch another's transfers. The service checks
// no right: the session hands it messages only while the viewer may use it,
// and a Sender tells a running download when that stops (Usable).
//
// Threads: HandleText and HandleBinary run on the channel's receive thread,
// one message of a channel at a time and in order (uploads rely on it);
// different channels may call at once. Each download runs on a thread the
// service owns; CloseChannel and the destructor join them. OpenChannel and
// CloseChannel run on any thread. mu_ guards the tables and is never held
// across file I/O or a send.
//
// This header stays free of <stop_token> and std::jthread: the fuzzing
// toolchain's library lacks them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::files {

// Chunk kinds of the first header byte.
inline constexpr uint8_t kDownloadChunk = 2;
inline constexpr uint8_t kUploadChunk = 3;
inline constexpr size_t kChunkHeader = 9;
// Payload bytes of one download chunk.
inline constexpr size_t kDownloadChunkPayload = 16000;
// A download waits while more than this is queued on its channel.
inline constexpr uint64_t kMaxBuffered = 4u << 20;
// The longest text request read: requests name paths, so they are small.
inline constexpr size_t kMaxRequestBytes = 64u << 10;

// What the service needs of one viewer's channel. Any thread.
class Sender {
 public:
  virtual ~Sender() = default;
  // Bytes queued on the channel and not yet sent.
  virtual uint64_t BufferedAmount() = 0;
  virtual Status Send(ByteView data) = 0;
  virtual Status SendText(std::string_view text) = 0;
  // False once the channel is closed or failed, or the viewer lost the right
  // to use it: a running download stops before its next chunk.
  virtual bool Usable() { return true; }
};

// One viewer's scope in the service (from OpenChannel).
using ChannelId = uint64_t;

// One entry of an "ls" reply.
struct Entry {
  std::string Name;
  int64_t Size = 0;
  bool Dir = false;
  int64_t MTime = 0;  // Unix seconds
};

// A text request from the viewer; absent keys leave the defaults.
struct Request {
  std::string T;
  std::string Path;
  uint32_t ID = 0;
  std::string Name;
  std::string Dir;
  int64_t Size = 0;
  std::string To;
  std::string SHA;
};

// Decodes one request: a JSON object within the file channel's size and
// depth bounds whose members have the types above.
Result<Request> DecodeRequest(std::string_view text);

// The folder above `path`: the part before its last separator, cleaned of
// repeated separators and "." and ".." elements; a root is its own parent.
std::string ParentOf(std::string_view path);

// Sorts folders before files, each group by name in byte order.
void SortEntries(std::vector<Entry>& entries);

// An upload's "name" when it is one plain file name; an error when it is
// empty, ".", "..", or holds a path separator ("/" or "\\"), ":" or a NUL.
Result<std::string> UploadName(std::string_view name);

struct ServiceOptions {
  // The user's home folder: the target of uploads without "dir", and the last
  // of the roots. Empty: taken from the environment at construction.
  std::string Home;
  // The roots an "ls" of "" lists before the home folder. Empty: the
  // system's (the drive letters that exist, or "/").
  std::function<std::vector<std::string>()> Roots;
  // Paths the service may touch. Empty: every path (the agent's case). A
  // path refused here fails as if the system had refused it. For confined
  // runs (fuzzing).
  std::function<bool(const std::string& path)> MayTouch;
};

class Service {
 public:
  explicit Service(ServiceOptions opt = {});
  // Stops every download and joins it; deletes unfinished uploads.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A new scope for one viewer's channel.
  ChannelId OpenChannel();
  // Ends a scope: stops its downloads and waits for them, and deletes the
  // files of its unfinished uploads. Idempotent; messages for the scope that
  // arrive later are dropped.
  void CloseChannel(ChannelId ch);
  // Ends the scope's transfers as CloseChannel does, but keeps the scope: for
  // a viewer that lost the right to transfer files and may get it back.
  void EndTransfers(ChannelId ch);

  // One text message of the channel: a request, answered through `out`.
  void HandleText(ChannelId ch, const std::shared_ptr<Sender>& out, std::string_view msg);
  // One binary message of the channel: an upload chunk.
  void HandleBinary(ChannelId ch, const std::shared_ptr<Sender>& out, ByteView msg);

 private:
  using Key = std::pair<ChannelId, uint32_t>;
  struct Upload;
  struct Download;

  void list(Sender& out, const Request& r);
  void get(ChannelId ch, const std::shared_ptr<Sender>& out, const Request& r);
  void runDownload(const std::shared_ptr<Download>& d, const std::shared_ptr<Sender>& out, std::string path,
                   uint32_t id);
  void putStart(ChannelId ch, Sender& out, const Request& r);
  void putDone(ChannelId ch, Sender& out, const Request& r);
  void cancel(ChannelId ch, uint32_t id);
  void pathOp(Sender& out, const Request& r);
  // Waits while the channel holds more than kMaxBuffered; false when the
  // download must end instead.
  bool waitForRoom(const Download& d, Sender& out);
  // Joins the download threads that have ended.
  void reap();
  Status allowed(const std::string& path) const;

  const ServiceOptions opt_;

  std::mutex mu_;
  std::condition_variable wake_;  // a download was cancelled
  ChannelId next_channel_ = 1;
  std::set<ChannelId> open_;  // scopes not yet closed
  std::map<Key, std::shared_ptr<Upload>> uploads_;
  std::vector<std::shared_ptr<Download>> downloads_;
};

}  // namespace orv::files
