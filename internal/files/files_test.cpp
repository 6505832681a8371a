#include "internal/files/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/files/fake_sender.h"
#include "tests/support/temp_dir.h"

namespace orv::files {
namespace {

namespace fs = std::filesystem;

std::string Hex(std::string_view data) { return HexEncode(crypto::Sha256(AsBytes(data))); }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

void Write(const std::string& path, std::string_view data) { ASSERT_TRUE(WriteFile(path, data, 0644)); }

std::string Read(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string("<missing>");
}

Bytes Chunk(uint8_t kind, uint32_t id, uint32_t seq, std::string_view payload) {
  Bytes b{kind,
          static_cast<uint8_t>(id >> 24),
          static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(seq >> 24),
          static_cast<uint8_t>(seq >> 16),
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

uint32_t BE32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// One service with a viewer's channel on it, a home folder and a work folder.
struct Fixture {
  Fixture() : svc(ServiceOptions{home.path(), [] { return std::vector<std::string>{"/"}; }, {}}) {
    ch = svc.OpenChannel();
  }
  void Text(const std::string& msg) { svc.HandleText(ch, out, msg); }
  void Req(const Json& msg) { Text(msg.dump()); }
  void Binary(const Bytes& b) { svc.HandleBinary(ch, out, b); }
  // The messages sent so far, in order.
  std::vector<Json> Sent() { return rec->Messages(); }
  Json Last() {
    auto m = Sent();
    return m.empty() ? Json() : m.back();
  }
  // Starts an upload of `name` into the work folder and returns its path.
  std::string Put(uint32_t id, const std::string& name) {
    Req(Json{{"t", "put"}, {"id", id}, {"name", name}, {"dir", work.path()}});
    Json r = Last();
    EXPECT_EQ(r["t"], "put_ready") << r.dump();
    return r.value("path", "");
  }

  testing::TempDir home, work;
  Service svc;
  ChannelId ch = 0;
  std::shared_ptr<SenderRecord> rec = std::make_shared<SenderRecord>();
  std::shared_ptr<Sender> out = std::make_shared<FakeSender>(rec);
};

// ---- listing ----

TEST(FilesList, RootsThenHomeWithoutParent) {
  Fixture f;
  f.Text(R"({"t":"ls"})");
  Json r = f.Last();
  EXPECT_EQ(r["t"], "ls");
  EXPECT_EQ(r["path"], "");
  EXPECT_FALSE(r.contains("parent"));
  ASSERT_EQ(r["entries"].size(), 2u);
  EXPECT_EQ(r["entries"][0], (Json{{"name", "/"}, {"size", 0}, {"dir", true}, {"mtime", 0}}));
  EXPECT_EQ(r["entries"][1], (Json{{"name", f.home.path()}, {"size", 0}, {"dir", true}, {"mtime", 0}}));
}

TEST(FilesList, FoldersFirstThenBytewiseNamesWithSizesAndParent) {
  Fixture f;
  const std::string& d = f.work.path();
  fs::create_directory(d + "/b");
  fs::create_directory(d + "/A");
  Write(d + "/c", "12345");
  Write(d + "/B", "");
  fs::create_symlink(d + "/nowhere", d + "/dangling");
  struct stat st{};
  ASSERT_EQ(::stat((d + "/c").c_str(), &st), 0);

  f.Req(Json{{"t", "ls"}, {"path", d}});
  Json r = f.Last();
  EXPECT_EQ(r["path"], d);
  EXPECT_EQ(r["parent"], fs::path(d).parent_path().string());
  EXPECT_FALSE(r.contains("error"));
  std::vector<std::string> names;
  for (const auto& e : r["entries"]) {
    names.push_back(e["name"]);
    for (const char* k : {"name", "size", "dir", "mtime"}) EXPECT_TRUE(e.contains(k)) << e.dump();
  }
  // The dangling link's own metadata is readable: it is listed as a file.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "B", "c", "dangling"}));
  EXPECT_EQ(r["entries"][0]["dir"], true);
  EXPECT_EQ(r["entries"][3]["dir"], false);
  EXPECT_EQ(r["entries"][3]["size"], 5);
  EXPECT_EQ(r["entries"][3]["mtime"], static_cast<int64_t>(st.st_mtime));
}

TEST(FilesList, UnreadableFoldersReplyTheSystemsMessage) {
  Fixture f;
  Write(f.work.file("plain"), "x");
  struct Case {
    std::string path;
    std::string cause;
  } cases[] = {{f.work.file("missing"), "No such file or directory"}, {f.work.file("plain"), "Not a directory"}};
  for (const auto& c : cases) {
    f.Req(Json{{"t", "ls"}, {"path", c.path}});
    Json r = f.Last();
    EXPECT_EQ(r["t"], "ls");
    EXPECT_EQ(r["path"], c.path);
    EXPECT_FALSE(r.contains("entries")) << r.dump();
    EXPECT_FALSE(r.contains("parent")) << r.dump();
    EXPECT_NE(r.value("error", "").find(c.cause), std::string::npos) << r.dump();
  }
}

TEST(FilesList, ParentIsCleanedAndARootIsItsOwn) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {{"/", "/"},         {"/a", "/"},          {"/a/b", "/a"},     {"/a/b/", "/a/b"},
               {"//a//b", "/a"},   {"/a/./b/../c", "/a"},
               {"a", "."},         {"a/b", "a"},         {"../x", ".."},     {"/../x", "/"}};
  for (const auto& c : cases) EXPECT_EQ(ParentOf(c.path), c.parent) << c.path;
}

// ---- downloads ----

struct Download {
  Json start, done;
  std::vector<Bytes> chunks;
};

TEST(FilesGet, ChunksOf16000WithDigestAndCount) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{16000}, size_t{40000}}) {
    Fixture f;
    const std::string content = Pattern(size);
    const std::string path = f.work.file("data.bin");
    Write(path, content);
    f.Req(Json{{"t", "get"}, {"id", 4000000000u}, {"path", path}});
    auto done = f.rec->WaitFor("get_done");
    ASSERT_TRUE(done) << size;
    auto msgs = f.Sent();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], (Json{{"t", "get_start"}, {"id", 4000000000u}, {"name", "data.bin"}, {"size", size}}));
    const size_t want_chunks = (size + 15999) / 16000;
    EXPECT_EQ(*done, (Json{{"t", "get_done"},
                           {"id", 4000000000u},
                           {"size", size},
                           {"sha256", Hex(content)},
                           {"chunks", want_chunks}}));
    auto chunks = f.rec->Chunks();
    ASSERT_EQ(chunks.size(), want_chunks);
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_GE(chunks[i].size(), 9u);
      EXPECT_EQ(chunks[i][0], 2);
      EXPECT_EQ(BE32(chunks[i], 1), 4000000000u);
      EXPECT_EQ(BE32(chunks[i], 5), i);
      EXPECT_EQ(chunks[i].size() - 9, std::min<size_t>(16000, size - i * 16000));
      joined.append(chunks[i].begin() + 9, chunks[i].end());
    }
    EXPECT_EQ(joined, content);
  }
}

TEST(FilesGet, MissingOrNonRegularFilesFailBeforeStarting) {
  Fixture f;
  const std::string fifo = f.work.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {f.work.file("missing"), f.work.path(), fifo, std::string("/dev/zero")}) {
    auto rec = std::make_shared<SenderRecord>();
    f.svc.HandleText(f.ch, std::make_shared<FakeSender>(rec), Json{{"t", "get"}, {"id", 9}, {"path", path}}.dump());
    ASSERT_TRUE(rec->WaitReleased()) << path;
    auto msgs = rec->Messages();
    ASSERT_EQ(msgs.size(), 1u) << path;
    EXPECT_EQ(msgs[0]["t"], "get_err");
    EXPECT_EQ(msgs[0]["id"], 9);
    EXPECT_NE(msgs[0].value("error", "").find(path), std::string::npos) << msgs[0].dump();
  }
}

// A download of three chunks whose first send is held, so the test can act
// while it runs; it ends as each case says, silently, and lets go of its
// channel.
TEST(FilesGet, DownloadsStopSilentlyWhenCancelledClosedOrFailing) {
  enum class How { Cancel, CancelOtherChannel, Unusable, SendFails };
  struct Case {
    const char* name;
    How how;
    size_t chunks;  // chunks that reach the viewer
    bool done;      // "get_done" sent
  } cases[] = {
      {"cancel", How::Cancel, 1, false},
      {"cancel on another channel", How::CancelOtherChannel, 3, true},
      {"right withdrawn or channel closed", How::Unusable, 1, false},
      {"send fails", How::SendFails, 0, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string path = f.work.file("big");
    Write(path, Pattern(40000));
    f.rec->Set([](SenderRecord& r) { r.hold_sends = true; });
    f.Req(Json{{"t", "get"}, {"id", 5}, {"path", path}});
    ASSERT_TRUE(f.rec->Wait([](SenderRecord& r) { return r.send_calls == 1; })) << c.name;
    const ChannelId other = f.svc.OpenChannel();
    switch (c.how) {
      case How::Cancel:
        f.Text(R"({"t":"cancel","id":5})");
        break;
      case How::CancelOtherChannel:
        f.svc.HandleText(other, std::make_shared<FakeSender>(), R"({"t":"cancel","id":5})");
        break;
      case How::Unusable:
        f.rec->Set([](SenderRecord& r) { r.usable = false; });
        break;
      case How::SendFails:
        f.rec->Set([](SenderRecord& r) { r.fail_sends = true; });
        break;
    }
    f.out.reset();
    f.rec->Set([](SenderRecord& r) { r.hold_sends = false; });
    ASSERT_TRUE(f.rec->WaitReleased()) << c.name;
    f.rec->Set([](SenderRecord& r) { r.fail_sends = false; });
    EXPECT_EQ(f.rec->Chunks().size(), c.chunks) << c.name;
    auto msgs = f.rec->Messages();
    EXPECT_EQ(msgs.front()["t"], "get_start") << c.name;
    EXPECT_EQ(msgs.back()["t"], c.done ? "get_done" : "get_start") << c.name;
    EXPECT_EQ(msgs.size(), c.done ? 2u : 1u) << c.name;
  }
}

TEST(FilesGet, FullQueueHoldsChunksUntilItDrains) {
  Fixture f;
  const std::string content = Pattern(20000);
  Write(f.work.file("f"), content);
  f.rec->Set([](SenderRecord& r) { r.buffered = kMaxBuffered + 1; });
  f.Req(Json{{"t", "get"}, {"id", 1}, {"path", f.work.file("f")}});
  ASSERT_TRUE(f.rec->Wait([](SenderRecord& r) { return r.buffered_polls >= 3; }));
  EXPECT_TRUE(f.rec->Chunks().empty());
  // Exactly the bound is not over it.
  f.rec->Set([](SenderRecord& r) { r.buffered = kMaxBuffered; });
  auto done = f.rec->WaitFor("get_done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["chunks"], 2);
  EXPECT_EQ((*done)["sha256"], Hex(content));
}

TEST(FilesGet, WaitingForRoomEndsWhenTheChannelGoesOrTheTransferIsCancelled) {
  enum class How { Unusable, Cancel, CloseChannel, DestroyService };
  for (How how : {How::Unusable, How::Cancel, How::CloseChannel, How::DestroyService}) {
    auto f = std::make_unique<Fixture>();
    Write(f->work.file("f"), Pattern(100));
    f->rec->Set([](SenderRecord& r) { r.buffered = UINT64_MAX; });
    f->Req(Json{{"t", "get"}, {"id", 1}, {"path", f->work.file("f")}});
    ASSERT_TRUE(f->rec->Wait([](SenderRecord& r) { return r.buffered_polls >= 2; }));
    auto rec = f->rec;
    f->out.reset();
    switch (how) {
      case How::Unusable:
        rec->Set([](SenderRecord& r) { r.usable = false; });
        break;
      case How::Cancel:
        f->svc.HandleText(f->ch, std::make_shared<FakeSender>(), R"({"t":"cancel","id":1})");
        break;
      case How::CloseChannel:
        f->svc.CloseChannel(f->ch);
        break;
      case How::DestroyService:
        f.reset();
        break;
    }
    ASSERT_TRUE(rec->WaitReleased()) << static_cast<int>(how);
    EXPECT_TRUE(rec->Chunks().empty());
    EXPECT_EQ(rec->Messages().size(), 1u);
  }
}

TEST(FilesGet, ACancelledIdCanBeUsedAgain) {
  Fixture f;
  Write(f.work.file("f"), Pattern(100));
  f.rec->Set([](SenderRecord& r) { r.buffered = UINT64_MAX; });
  f.Req(Json{{"t", "get"}, {"id", 3}, {"path", f.work.file("f")}});
  ASSERT_TRUE(f.rec->Wait([](SenderRecord& r) { return r.buffered_polls >= 1; }));
  f.Text(R"({"t":"cancel","id":3})");
  // A cancel with nothing running leaves no mark behind either.
  f.Text(R"({"t":"cancel","id":4})");
  f.rec->Set([](SenderRecord& r) { r.buffered = 0; });

  for (uint32_t id : {3u, 4u}) {
    auto rec = std::make_shared<SenderRecord>();
    f.svc.HandleText(f.ch, std::make_shared<FakeSender>(rec),
                     Json{{"t", "get"}, {"id", id}, {"path", f.work.file("f")}}.dump());
    auto done = rec->WaitFor("get_done");
    ASSERT_TRUE(done) << id;
    EXPECT_EQ((*done)["chunks"], 1);
  }
}

// ---- uploads ----

TEST(FilesPut, ChunksInOrderAreWrittenAndChecked) {
  Fixture f;
  const std::string path = f.Put(7, "x.bin");
  EXPECT_EQ(path, f.work.file("x.bin"));
  f.Binary(Chunk(3, 7, 0, "hello "));
  f.Binary(Chunk(3, 7, 1, "world"));
  f.Req(Json{{"t", "put_done"}, {"id", 7}, {"sha256", Hex("hello world")}});
  EXPECT_EQ(f.Last(), (Json{{"t", "put_ok"}, {"id", 7}, {"path", path}, {"sha256", Hex("hello world")}}));
  EXPECT_EQ(Read(path), "hello world");

  // Without a digest the upload is taken unchecked; an existing file is truncated.
  f.Put(8, "x.bin");
  f.Binary(Chunk(3, 8, 0, "new"));
  f.Text(R"({"t":"put_done","id":8})");
  EXPECT_EQ(f.Last()["t"], "put_ok");
  EXPECT_EQ(Read(path), "new");
}

TEST(FilesPut, TargetFolder) {
  Fixture f;
  struct Case {
    Json req;
    std::string want;
  } cases[] = {
      {{{"t", "put"}, {"id", 1}, {"name", "a.txt"}}, f.home.file("a.txt")},
      {{{"t", "put"}, {"id", 2}, {"name", "b.txt"}, {"dir", f.work.path()}}, f.work.file("b.txt")},
  };
  for (const auto& c : cases) {
    f.Req(c.req);
    EXPECT_EQ(f.Last(), (Json{{"t", "put_ready"}, {"id", c.req["id"]}, {"path", c.want}}));
    f.Req(Json{{"t", "put_done"}, {"id", c.req["id"]}});
    EXPECT_EQ(f.Last()["t"], "put_ok");
    EXPECT_TRUE(fs::exists(c.want)) << c.want;
  }
  EXPECT_FALSE(fs::exists(f.work.file("sub")));
}

TEST(FilesPut, NamesThatAreNotPlainFileNamesAreRefused) {
  Fixture f;
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/.."), std::string("x/"),
        std::string("x\\"), std::string("sub/dir/b.txt"), std::string("win\\c.txt"), std::string("/etc/passwd"), std::string("c:evil"), std::string("file:stream"), std::string("a\0b", 3)}) {
    f.Req(Json{{"t", "put"}, {"id", 2}, {"name", name}, {"dir", f.work.path()}});
    EXPECT_EQ(f.Last(), (Json{{"t", "put_err"}, {"id", 2}, {"error", "invalid file name"}})) << name;
  }
  EXPECT_TRUE(fs::is_empty(f.work.path()));
  f.Text(R"({"t":"put_done","id":2})");
  EXPECT_EQ(f.Last()["error"], "unknown upload");
}

TEST(FilesPut, DigestMismatchDeletesTheFile) {
  Fixture f;
  const std::string path = f.Put(1, "y");
  f.Binary(Chunk(3, 1, 0, "abc"));
  std::string upper = Hex("abc");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  f.Req(Json{{"t", "put_done"}, {"id", 1}, {"sha256", upper}});
  EXPECT_EQ(f.Last(), (Json{{"t", "put_err"}, {"id", 1}, {"error", "sha256 mismatch"}}));
  EXPECT_FALSE(fs::exists(path));
  f.Text(R"({"t":"put_done","id":1})");
  EXPECT_EQ(f.Last()["error"], "unknown upload");
}

TEST(FilesPut, OutOfOrderChunkIsRefusedAndTheUploadGoesOn) {
  Fixture f;
  const std::string path = f.Put(1, "z");
  f.Binary(Chunk(3, 1, 0, "a"));
  f.Binary(Chunk(3, 1, 2, "c"));
  EXPECT_EQ(f.Last(), (Json{{"t", "put_err"}, {"id", 1}, {"error", "chunk out of order"}}));
  f.Binary(Chunk(3, 1, 1, "b"));
  f.Req(Json{{"t", "put_done"}, {"id", 1}, {"sha256", Hex("ab")}});
  EXPECT_EQ(f.Last()["t"], "put_ok");
  EXPECT_EQ(Read(path), "ab");
}

TEST(FilesPut, UnknownShortAndForeignChunksAreDroppedQuietly) {
  Fixture f;
  const std::string path = f.Put(1, "q");
  const size_t before = f.Sent().size();
  f.Binary(Chunk(3, 2, 0, "other id"));
  f.Binary(Chunk(2, 1, 0, "download kind"));
  f.Binary(Bytes{3, 0, 0, 0, 1, 0, 0, 0});  // one byte short of a header
  f.Binary(Bytes{});
  EXPECT_EQ(f.Sent().size(), before);
  f.Binary(Chunk(3, 1, 0, ""));
  f.Binary(Chunk(3, 1, 1, "x"));
  f.Req(Json{{"t", "put_done"}, {"id", 1}, {"sha256", Hex("x")}});
  EXPECT_EQ(f.Last()["t"], "put_ok");
  EXPECT_EQ(Read(path), "x");
  f.Text(R"({"t":"put_done","id":77})");
  EXPECT_EQ(f.Last(), (Json{{"t", "put_err"}, {"id", 77}, {"error", "unknown upload"}}));
}

TEST(FilesPut, CancelDeletesThePartialFile) {
  Fixture f;
  const std::string path = f.Put(1, "part");
  f.Binary(Chunk(3, 1, 0, "abc"));
  const size_t before = f.Sent().size();
  f.Text(R"({"t":"cancel","id":1})");
  EXPECT_EQ(f.Sent().size(), before);
  EXPECT_FALSE(fs::exists(path));
  f.Text(R"({"t":"put_done","id":1})");
  EXPECT_EQ(f.Last()["error"], "unknown upload");
}

TEST(FilesPut, FailedWriteEndsTheUpload) {
  Fixture f;
  // A link to a device that refuses every write: the link is what the
  // service deletes, never the device.
  const std::string path = f.work.file("full");
  ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
  f.Put(1, "full");
  f.Binary(Chunk(3, 1, 0, "data"));
  Json r = f.Last();
  EXPECT_EQ(r["t"], "put_err");
  EXPECT_EQ(r["id"], 1);
  EXPECT_NE(r.value("error", "").find("No space left on device"), std::string::npos) << r.dump();
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists("/dev/full"));
  f.Binary(Chunk(3, 1, 1, "more"));
  f.Text(R"({"t":"put_done","id":1})");
  EXPECT_EQ(f.Last()["error"], "unknown upload");
}

TEST(FilesPut, OpenFailuresAndFifosAreRefused) {
  Fixture f;
  ASSERT_EQ(::mkfifo(f.work.file("pipe").c_str(), 0600), 0);
  for (const auto& [dir, name] : {std::pair<std::string, std::string>{f.work.file("missing"), "a"},
                                  {f.work.path(), "pipe"}}) {
    f.Req(Json{{"t", "put"}, {"id", 3}, {"name", name}, {"dir", dir}});
    Json r = f.Last();
    EXPECT_EQ(r["t"], "put_err") << dir << "/" << name;
    EXPECT_NE(r.value("error", "").find(dir), std::string::npos) << r.dump();
  }
}

TEST(FilesPut, ReusedIdReplacesTheEarlierUploadAndDeletesItsFile) {
  Fixture f;
  const std::string first = f.Put(1, "first");
  f.Binary(Chunk(3, 1, 0, "old"));
  const std::string second = f.Put(1, "second");
  EXPECT_FALSE(fs::exists(first));
  f.Binary(Chunk(3, 1, 0, "new"));
  f.Text(R"({"t":"put_done","id":1})");
  EXPECT_EQ(f.Last()["t"], "put_ok");
  EXPECT_EQ(Read(second), "new");
  // The same name again keeps the file it reopened.
  f.Put(2, "same");
  f.Put(2, "same");
  f.Binary(Chunk(3, 2, 0, "s"));
  f.Text(R"({"t":"put_done","id":2})");
  EXPECT_EQ(Read(f.work.file("same")), "s");
}

TEST(FilesPut, ChannelsWithTheSameIdAreKeptApart) {
  Fixture f;
  const ChannelId ch2 = f.svc.OpenChannel();
  auto rec2 = std::make_shared<SenderRecord>();
  auto out2 = std::make_shared<FakeSender>(rec2);
  const std::string a = f.Put(1, "a");
  f.svc.HandleText(ch2, out2, Json{{"t", "put"}, {"id", 1}, {"name", "b"}, {"dir", f.work.path()}}.dump());
  ASSERT_EQ(rec2->Messages().back()["t"], "put_ready");
  f.Binary(Chunk(3, 1, 0, "from one"));
  f.svc.HandleBinary(ch2, out2, Chunk(3, 1, 0, "from two"));
  // The other viewer's cancel and finish do not reach this upload.
  f.svc.HandleText(ch2, out2, R"({"t":"cancel","id":1})");
  f.svc.HandleText(ch2, out2, R"({"t":"put_done","id":1})");
  EXPECT_EQ(rec2->Messages().back()["error"], "unknown upload");
  EXPECT_FALSE(fs::exists(f.work.file("b")));
  f.Binary(Chunk(3, 1, 1, "!"));
  f.Req(Json{{"t", "put_done"}, {"id", 1}, {"sha256", Hex("from one!")}});
  EXPECT_EQ(f.Last()["t"], "put_ok");
  EXPECT_EQ(Read(a), "from one!");
}

TEST(FilesPut, ClosingAChannelDeletesItsUnfinishedUploadsOnly) {
  Fixture f;
  const ChannelId ch2 = f.svc.OpenChannel();
  auto out2 = std::make_shared<FakeSender>();
  const std::string done = f.Put(1, "done");
  f.Text(R"({"t":"put_done","id":1})");
  const std::string open1 = f.Put(2, "open1");
  const std::string open2 = f.Put(3, "open2");
  f.svc.HandleText(ch2, out2, Json{{"t", "put"}, {"id", 2}, {"name", "other"}, {"dir", f.work.path()}}.dump());
  f.svc.CloseChannel(f.ch);
  EXPECT_TRUE(fs::exists(done));
  EXPECT_FALSE(fs::exists(open1));
  EXPECT_FALSE(fs::exists(open2));
  EXPECT_TRUE(fs::exists(f.work.file("other")));
  // A closed channel is served no more.
  const size_t before = f.Sent().size();
  f.Text(R"({"t":"ls"})");
  f.Req(Json{{"t", "put"}, {"id", 5}, {"name", "late"}, {"dir", f.work.path()}});
  EXPECT_EQ(f.Sent().size(), before);
  EXPECT_FALSE(fs::exists(f.work.file("late")));
  f.svc.CloseChannel(f.ch);
}

// ---- folders ----

TEST(FilesPathOps, MkdirRmRenameReplyOkOrTheError) {
  Fixture f;
  const std::string& d = f.work.path();
  Write(d + "/file", "x");
  fs::create_directories(d + "/tree/sub");
  Write(d + "/tree/sub/leaf", "y");
  struct Case {
    Json req;
    bool ok;
    std::function<bool()> effect;
  } cases[] = {
      {{{"t", "mkdir"}, {"path", d + "/n1/n2/n3"}}, true, [&] { return fs::is_directory(d + "/n1/n2/n3"); }},
      {{{"t", "mkdir"}, {"path", d + "/n1"}}, true, [&] { return fs::is_directory(d + "/n1"); }},
      {{{"t", "mkdir"}, {"path", d + "/file/sub"}}, false, [&] { return fs::is_regular_file(d + "/file"); }},
      {{{"t", "mkdir"}, {"path", ""}}, false, [] { return true; }},
      {{{"t", "rm"}, {"path", d + "/tree"}}, true, [&] { return !fs::exists(d + "/tree"); }},
      {{{"t", "rm"}, {"path", ""}}, false, [&] { return fs::exists(d); }},
      {{{"t", "rename"}, {"path", d + "/file"}, {"to", d + "/n1/moved"}},
       true,
       [&] { return !fs::exists(d + "/file") && Read(d + "/n1/moved") == "x"; }},
      {{{"t", "rename"}, {"path", d + "/gone"}, {"to", d + "/x"}}, false, [&] { return !fs::exists(d + "/x"); }},
      {{{"t", "rename"}, {"path", d + "/n1/moved"}, {"to", ""}}, false, [&] { return fs::exists(d + "/n1/moved"); }},
  };
  for (const auto& c : cases) {
    f.Req(c.req);
    Json r = f.Last();
    EXPECT_EQ(r["t"], c.req["t"]) << c.req.dump();
    EXPECT_EQ(r["path"], c.req["path"]) << c.req.dump();
    EXPECT_EQ(r["ok"], c.ok) << c.req.dump() << " " << r.dump();
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_EQ(r["error"].get<std::string>().empty(), c.ok) << r.dump();
    EXPECT_TRUE(c.effect()) << c.req.dump();
  }
}

// ---- requests ----

TEST(FilesRequests, MalformedAndUnknownRequestsGetAnError) {
  Fixture f;
  struct Case {
    std::string msg;
    std::string error;
  } cases[] = {
      {"not json", "bad json"},
      {"", "bad json"},
      {"[1,2]", "bad json"},
      {R"({"t":"get","id":-1})", "bad json"},
      {R"({"t":"get","id":4294967296})", "bad json"},
      {R"({"t":"get","id":1.5})", "bad json"},
      {R"({"t":"ls","path":7})", "bad json"},
      {R"({"t":"put","size":"big"})", "bad json"},
      {std::string(100, '[') + std::string(100, ']'), "bad json"},
      {R"({"t":"ls","path":")" + std::string(kMaxRequestBytes, 'a') + "\"}", "bad json"},
      {R"({"t":"copy"})", "unknown copy"},
      {R"({"T":"Ls"})", "unknown Ls"},
      {"{}", "unknown "},
  };
  for (const auto& c : cases) {
    f.Text(c.msg);
    EXPECT_EQ(f.Last(), (Json{{"t", "err"}, {"error", c.error}})) << c.msg.substr(0, 60);
  }
  // Keys match in any letter case, as everywhere else the agent reads JSON.
  f.Req(Json{{"T", "ls"}, {"PATH", f.work.path()}});
  EXPECT_EQ(f.Last()["path"], f.work.path());
}

TEST(FilesRequests, DecodesTheRequestFields) {
  auto r = DecodeRequest(
      R"({"t":"put","path":"p","id":4294967295,"name":"n","dir":"d","size":-5,"to":"o","sha256":"ab","x":[1]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->T, "put");
  EXPECT_EQ(r->Path, "p");
  EXPECT_EQ(r->ID, 4294967295u);
  EXPECT_EQ(r->Name, "n");
  EXPECT_EQ(r->Dir, "d");
  EXPECT_EQ(r->Size, -5);
  EXPECT_EQ(r->To, "o");
  EXPECT_EQ(r->SHA, "ab");
  auto empty = DecodeRequest(R"({"t":"ls","path":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Path, "");
  EXPECT_EQ(empty->ID, 0u);
}

TEST(FilesRequests, ConfinedServiceTouchesNothingOutside) {
  testing::TempDir root, outside;
  Write(outside.file("keep"), "k");
  const std::string base = root.path();
  Service svc(ServiceOptions{root.path(), {}, [base](const std::string& p) { return p.starts_with(base + "/"); }});
  const ChannelId ch = svc.OpenChannel();
  auto rec = std::make_shared<SenderRecord>();
  auto out = std::make_shared<FakeSender>(rec);
  for (const Json& req : {Json{{"t", "rm"}, {"path", outside.file("keep")}},
                          Json{{"t", "rename"}, {"path", outside.file("keep")}, {"to", root.file("x")}},
                          Json{{"t", "put"}, {"id", 1}, {"name", "keep"}, {"dir", outside.path()}},
                          Json{{"t", "ls"}, {"path", outside.path()}}}) {
    svc.HandleText(ch, out, req.dump());
    Json r = rec->Messages().back();
    EXPECT_NE(r.value("error", "").find("Permission denied"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(Read(outside.file("keep")), "k");
}

TEST(FilesRequests, SortsFoldersFirstByBytes) {
  std::vector<Entry> e{{"c", 0, false, 0}, {"b", 0, true, 0}, {"B", 0, false, 0}, {"A", 0, true, 0},
                       {"a", 0, false, 0}};
  SortEntries(e);
  std::vector<std::string> names;
  for (const auto& x : e) names.push_back(x.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "B", "a", "c"}));
}

}  // namespace
}  // namespace orv::files
