// The control API over a real loopback socket, against fake hooks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/control/control.h"
#include "internal/control/fake_hooks.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace orv::control {
namespace {

using orv::control::testing::FakeHooks;

// A client socket with a receive time-out, so a broken server fails the test
// instead of hanging it.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  // Small receive buffer: for a client that stops reading.
  void ShrinkReceiveBuffer() {
    int n = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes (or the time-out).
  std::string ReadAll() {
    std::string out = std::exchange(pending_, {});
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until `delim` has arrived; returns what came up to and including it.
  std::optional<std::string> ReadUntil(std::string_view delim) {
    char buf[4096];
    while (true) {
      if (auto at = pending_.find(delim); at != std::string::npos) {
        std::string out = pending_.substr(0, at + delim.size());
        pending_.erase(0, at + delim.size());
        return out;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

HttpReply ParseReply(const std::string& raw) {
  HttpReply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

struct Req {
  std::string method = "GET";
  std::string path = "/status";
  std::optional<std::string> body;
  std::optional<std::string> auth;  // the whole Authorization value; nullopt: "Bearer <token>"
  bool no_auth = false;
  std::vector<std::string> extra;  // more header lines
  std::optional<std::string> host;  // nullopt: 127.0.0.1:<port>
};

class ControlApi : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options = {}) {
    if (!options.clock) options.clock = &clock_;
    auto s = Start(dir_.path(), fake_.hooks(), options);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
  }
  void SetUp() override { StartServer(); }

  std::string Build(const Req& q) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", q.method, q.path,
                                   q.host.value_or(fmt::format("127.0.0.1:{}", server_->Port())));
    if (!q.no_auth) text += "Authorization: " + q.auth.value_or("Bearer " + server_->Token()) + "\r\n";
    for (const auto& h : q.extra) text += h + "\r\n";
    if (q.body) text += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", q.body->size());
    text += "\r\n";
    if (q.body) text += *q.body;
    return text;
  }
  HttpReply Do(const Req& q) {
    Conn c(server_->Port());
    EXPECT_TRUE(c.connected());
    c.Send(Build(q));
    return ParseReply(c.ReadAll());
  }
  HttpReply Post(const std::string& path, const std::string& body) {
    Req q;
    q.method = "POST";
    q.path = path;
    q.body = body;
    return Do(q);
  }

  orv::testing::TempDir dir_;
  orv::testing::FakeClock clock_;
  FakeHooks fake_;
  std::unique_ptr<Server> server_;
};

TEST_F(ControlApi, ControlFileNamesPortTokenAndPid) {
  auto text = files::ReadFile(dir_.file("control.json"));
  ASSERT_TRUE(text.has_value());
  auto j = ParseJson(*text);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["port"], server_->Port());
  EXPECT_EQ((*j)["token"], server_->Token());
  EXPECT_EQ((*j)["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(server_->Token().size(), 32u);
  EXPECT_EQ(server_->Token().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("control.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart replaces the file with a new port and token.
  std::string old_token = server_->Token();
  server_.reset();
  StartServer();
  auto again = ParseJson(*files::ReadFile(dir_.file("control.json")));
  EXPECT_EQ((*again)["token"], server_->Token());
  EXPECT_NE(server_->Token(), old_token);
}

TEST(ControlStart, RefusesWithoutStatusHookAndReportsUnwritableFile) {
  orv::testing::TempDir dir;
  auto none = Start(dir.path(), Hooks{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "control: Status フックが必要です");

  FakeHooks fake;
  auto bad = Start(dir.file("missing/dir"), fake.hooks());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("control.json を書けません: ")) << bad.error().text();
}

TEST_F(ControlApi, RoutesCodesAndHookCalls) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string reply;                 // the whole reply body without its final newline
    std::vector<std::string> calls;    // hook calls, in order
    std::string fail_hook = {};        // made to fail with "hook says no"
  };
  const std::string ok = R"({"ok":true})";
  const Case cases[] = {
      {"POST", "/passcode/rotate", {}, 200, R"({"auto_passcode":"654321"})", {"RotatePasscode"}},
      {"POST", "/passcode/fixed", R"({"passcode":"12345"})", 400, "固定パスコードは 6 文字以上にしてください", {}},
      {"POST", "/passcode/fixed", R"({"passcode":"123456"})", 200, ok, {"SetFixed 123456"}},
      {"POST", "/passcode/fixed", R"({"passcode":""})", 200, ok, {"SetFixed "}},
      {"POST", "/passcode/fixed", R"({"passcode":"123456"})", 500, "hook says no", {"SetFixed 123456"}, "SetFixed"},
      {"POST", "/passcode/fixed", "{", 400, "", {}},
      {"POST", "/passcode/mode", R"({"mode":"Auto"})", 400, "mode は auto / fixed / both", {}},
      {"POST", "/passcode/mode", R"({"mode":"both"})", 200, ok, {"SetPasscodeMode both"}},
      {"POST", "/passcode/mode", R"({"mode":"fixed"})", 500, "hook says no", {"SetPasscodeMode fixed"}, "SetPasscodeMode"},
      {"POST", "/quality", R"({"fps":0,"scale":0.2,"kbps":100})", 200, ok, {"SetQuality 0 0.2 100"}},
      {"POST", "/quality", R"({"fps":30})", 400, "hook says no", {"SetQuality 30 0 0"}, "SetQuality"},
      {"POST", "/audio", R"({"on":true,"source":"mic"})", 200, ok, {"SetAudio 1 mic"}},
      {"POST", "/audio", R"({"on":true})", 400, "hook says no", {"SetAudio 1 "}, "SetAudio"},
      {"POST", "/sharing", R"({"on":false})", 200, ok, {"SetSharing 0"}},
      {"POST", "/sharing", R"({"on":1})", 400, "", {}},
      {"POST", "/name", R"({"name":"  PC 1 \u3000"})", 200, ok, {"SetName PC 1"}},
      {"POST", "/name", R"({"name":"   "})", 400, "name が空です", {}},
      {"POST", "/name", "not json", 400, "name が空です", {}},
      {"POST", "/name", R"({"name":"x"})", 500, "hook says no", {"SetName x"}, "SetName"},
      {"POST", "/disconnect", R"({"sid":"s1"})", 200, ok, {"Disconnect s1"}},
      {"POST", "/disconnect", R"({"sid":"nope"})", 404, "hook says no", {"Disconnect nope"}, "Disconnect"},
      {"POST", "/perm", R"({"sid":"s1","input":false,"clip":true,"files":false})", 200, ok, {"SetPerm s1 0 1 0"}},
      {"POST", "/perm", R"({"sid":"nope"})", 404, "hook says no", {"SetPerm nope 0 0 0"}, "SetPerm"},
      {"GET", "/asks", {}, 200, R"({"asks":[{"sid":"waiting","name":"Bob","ip":"10.0.0.2","at":1700000000}]})", {}},
      {"POST", "/asks/answer", R"({"sid":"waiting","ok":true})", 200, ok, {"AnswerAsk waiting 1"}},
      {"POST", "/asks/answer", R"({"sid":"other","ok":true})", 404, "そのセッションは返事を待っていません",
       {"AnswerAsk other 1"}},
      {"POST", "/panel", {}, 200, ok, {"ShowPanel"}},
      {"POST", "/notice-bar", R"({"on":true})", 200, ok, {"SetNoticeBar 1"}},
      {"POST", "/notice-bar", R"({"on":true})", 500, "hook says no", {"SetNoticeBar 1"}, "SetNoticeBar"},
      {"POST", "/allow-ask", R"({"on":false})", 200, ok, {"SetAllowAsk 0"}},
      {"POST", "/allow-ask", R"({"on":false})", 500, "hook says no", {"SetAllowAsk 0"}, "SetAllowAsk"},
      {"POST", "/controller/add", R"({"label":" laptop ","pub":" AAAA= "})", 200, ok, {"AddController laptop|AAAA="}},
      {"POST", "/controller/add", R"({"pub":"x"})", 400, "hook says no", {"AddController |x"}, "AddController"},
      {"POST", "/controller/remove", R"({"pub":"\tAAAA=\n"})", 200, ok, {"RemoveController AAAA="}},
      {"POST", "/controller/remove", R"({"pub":"x"})", 404, "hook says no", {"RemoveController x"}, "RemoveController"},
      {"POST", "/eula/accept", {}, 200, ok, {"AcceptEula"}},
      {"POST", "/eula/accept", {}, 400, "hook says no", {"AcceptEula"}, "AcceptEula"},
      {"GET", "/nowhere", {}, 404, "404 page not found", {}},
      {"GET", "/quality", {}, 405, "method not allowed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or(""));
    FakeHooks fresh;  // per case, so a failure set for one case stays there
    fresh.SetAsks({Ask{"waiting", "Bob", "10.0.0.2", 1700000000}});
    if (!c.fail_hook.empty()) fresh.Fail(c.fail_hook, "hook says no");
    server_.reset();
    auto s = Start(dir_.path(), fresh.hooks(), ServerOptions{.clock = &clock_});
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    int status_before = fresh.status_calls();

    Req q;
    q.method = c.method;
    q.path = c.path;
    q.body = c.body;
    HttpReply r = Do(q);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.body.ends_with("\n")) << r.body;
    std::string body = r.body.substr(0, r.body.size() - 1);
    if (c.reply.empty()) {
      EXPECT_FALSE(body.empty());  // the decoder's message
    } else {
      EXPECT_EQ(body, c.reply);
    }
    EXPECT_NE(r.head.find(c.status == 200 ? "Content-Type: application/json" : "Content-Type: text/plain"),
              std::string::npos)
        << r.head;
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
    EXPECT_EQ(fresh.calls(), c.calls);
    // Successful changes wake the event stream through the status hook;
    // reads, refusals, the panel and answers do not.
    bool change = c.status == 200 && c.method == "POST" && c.path != "/panel" && c.path != "/asks/answer";
    EXPECT_EQ(fresh.status_calls() - status_before, change ? 1 : 0);
    server_.reset();
  }
}

TEST_F(ControlApi, StatusReplyIsTheHooksRecord) {
  Status s;
  s.ID = "dev1";
  s.Name = "PC";
  s.Sharing = true;
  fake_.SetStatus(s);
  HttpReply r = Do(Req{});
  EXPECT_EQ(r.status, 200);
  auto j = ParseJson(r.body);
  ASSERT_TRUE(j.has_value()) << r.body;
  EXPECT_EQ((*j)["id"], "dev1");
  EXPECT_EQ((*j)["sharing"], true);
  EXPECT_TRUE((*j)["sessions"].is_array());
}

TEST_F(ControlApi, TokenRulesComeAfterTheRouter) {
  struct Case {
    std::string method, path;
    std::optional<std::string> auth;  // nullopt: no header
    int status;
    std::string reply;
  };
  const std::string token = server_->Token();
  const Case cases[] = {
      {"GET", "/status", "Bearer " + token, 200, ""},
      {"GET", "/status", token, 200, ""},
      {"GET", "/status", "Bearer wrong", 401, "unauthorized\n"},
      {"GET", "/status", std::nullopt, 401, "unauthorized\n"},
      {"GET", "/status", "Basic " + token, 401, "unauthorized\n"},
      {"POST", "/quit", "Bearer wrong", 401, "unauthorized\n"},
      {"GET", "/unknown", std::nullopt, 404, "404 page not found\n"},
      {"GET", "/quit", std::nullopt, 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.auth.value_or("<none>"));
    Req q;
    q.method = c.method;
    q.path = c.path;
    q.auth = c.auth;
    q.no_auth = !c.auth;
    HttpReply r = Do(q);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(ControlApi, WebPagesAreRefusedBeforeAnythingElse) {
  struct Case {
    std::optional<std::string> host;
    std::vector<std::string> extra;
    int status;
    std::string reply;
  };
  const int port = server_->Port();
  const Case cases[] = {
      {fmt::format("localhost:{}", port), {}, 200, ""},
      {fmt::format("rebound.example:{}", port), {}, 403, "forbidden host\n"},
      {"127.0.0.1", {}, 403, "forbidden host\n"},
      {fmt::format("127.0.0.1:{}", port), {"Origin: https://evil.example"}, 403,
       "cross-origin requests are refused\n"},
      {fmt::format("127.0.0.1:{}", port), {"Origin: null"}, 403, "cross-origin requests are refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("<none>"));
    Req q;
    q.method = "POST";
    q.path = "/sharing";
    q.body = R"({"on":false})";
    q.host = c.host;
    q.extra = c.extra;
    fake_.ClearCalls();
    HttpReply r = Do(q);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
    EXPECT_EQ(fake_.calls().size(), c.status == 200 ? 1u : 0u);
  }
  // HTTP/1.0 without a Host header.
  Conn c(port);
  c.Send(fmt::format("GET /status HTTP/1.0\r\nAuthorization: Bearer {}\r\n\r\n", server_->Token()));
  EXPECT_EQ(ParseReply(c.ReadAll()).status, 403);
}

TEST_F(ControlApi, BodiesAreBounded) {
  // Just within the limit decodes; one byte more is refused, whether the
  // length is announced or the body is chunked.
  std::string fits = R"({"name":")" + std::string(65536 - 11, 'x') + R"("})";
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(Post("/name", fits).status, 200);
  std::string over = fits + " ";
  HttpReply r = Post("/name", over);
  EXPECT_EQ(r.status, 400);
  r = Post("/sharing", over);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "http: request body too large\n");

  Conn c(server_->Port());
  std::string chunk(40000, ' ');
  c.Send(fmt::format("POST /sharing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                     server_->Port(), server_->Token(), chunk.size(), chunk, chunk.size(), chunk));
  EXPECT_EQ(ParseReply(c.ReadAll()).status, 400);

  // A client that waits for leave before sending its body is told to go on.
  Conn waiting(server_->Port());
  std::string body = R"({"on":true})";
  waiting.Send(fmt::format("POST /sharing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                           "Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                           server_->Port(), server_->Token(), body.size()));
  EXPECT_EQ(waiting.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  waiting.Send(body);
  EXPECT_EQ(ParseReply(waiting.ReadAll()).status, 200);

  // A route without a body refuses one over the limit.
  Req q;
  q.method = "POST";
  q.path = "/panel";
  q.body = over;
  EXPECT_EQ(Do(q).status, 413);
}

TEST_F(ControlApi, SilentClientIsDropped) {
  server_.reset();
  StartServer(ServerOptions{.header_timeout = std::chrono::milliseconds(50)});
  Conn c(server_->Port());
  c.Send("GET /status HTTP/1.1\r\nHost: 127.0.0.1");  // and nothing more
  EXPECT_EQ(c.ReadAll(), "");                          // closed without a reply
  EXPECT_EQ(Do(Req{}).status, 200);                    // the server goes on
}

TEST_F(ControlApi, QuitAnswersFirstThenQuits) {
  Req q;
  q.method = "POST";
  q.path = "/quit";
  HttpReply r = Do(q);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(orv::testing::WaitUntil([&] { return fake_.calls() == std::vector<std::string>{"Quit"}; }));
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)});
}

// An event stream: the reply's header, then one "data: ...\n\n" per event.
class EventStream {
 public:
  EventStream(const Server& server) : conn_(server.Port()) {
    conn_.Send(fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                           server.Port(), server.Token()));
    head_ = conn_.ReadUntil("\r\n\r\n").value_or("");
  }
  const std::string& head() const { return head_; }
  Conn& conn() { return conn_; }
  // The next event's status record; nullopt when the stream ended.
  std::optional<Json> Next() {
    auto ev = conn_.ReadUntil("\n\n");
    if (!ev || !ev->starts_with("data: ")) return std::nullopt;
    std::string_view text(*ev);
    text.remove_prefix(6);
    text.remove_suffix(2);
    if (text.find('\n') != std::string_view::npos) return std::nullopt;
    auto j = ParseJson(text);
    if (!j) return std::nullopt;
    return *j;
  }

 private:
  Conn conn_;
  std::string head_;
};

Status Named(std::string name) {
  Status s;
  s.Name = std::move(name);
  return s;
}

TEST_F(ControlApi, EventStreamSendsAtOnceAfterChangesAndOnTheTick) {
  fake_.SetStatus(Named("first"));
  EventStream ev(*server_);
  EXPECT_TRUE(ev.head().starts_with("HTTP/1.1 200")) << ev.head();
  EXPECT_NE(ev.head().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(ev.head().find("Cache-Control: no-cache"), std::string::npos);
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["name"], "first");

  // A successful change pushes the state after it.
  fake_.SetStatus(Named("after change"));
  EXPECT_EQ(Post("/sharing", R"({"on":true})").status, 200);
  e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["name"], "after change");

  // Without any change, the refresh tick sends the current state.
  fake_.SetStatus(Named("on the tick"));
  clock_.Advance(std::chrono::seconds(5));
  e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["name"], "on the tick");
}

TEST_F(ControlApi, SlowSubscriberKeepsFourUpdatesAndCatchesUpOnTheTick) {
  server_.reset();
  // The subscriber's thread is parked inside the status hook (on its refresh
  // tick) while the test makes five changes, so nothing is drained meanwhile.
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> park{false};
  std::binary_semaphore parked{0}, resume{0};
  std::atomic<int> version{0};
  Hooks h = fake_.hooks();
  h.Status = [&] {
    if (std::this_thread::get_id() != test_thread && park.exchange(false)) {
      parked.release();
      resume.acquire();
    }
    return Named(fmt::format("v{}", version.load()));
  };
  auto s = Start(dir_.path(), h, ServerOptions{.clock = &clock_});
  ASSERT_TRUE(s.has_value());
  server_ = std::move(*s);
  EventStream ev(*server_);
  auto first = ev.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["name"], "v0");

  park = true;
  clock_.Advance(std::chrono::seconds(5));
  parked.acquire();
  for (int i = 1; i <= 5; ++i) {
    version = i;
    server_->Notify();
  }
  resume.release();
  // The tick's record, then the four kept updates; the fifth was dropped.
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto e = ev.Next();
    ASSERT_TRUE(e);
    seen.push_back((*e)["name"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"v5", "v1", "v2", "v3", "v4"}));
  // The next tick brings the state of then, not the dropped update.
  version = 6;
  clock_.Advance(std::chrono::seconds(5));
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["name"], "v6");
}

TEST_F(ControlApi, StalledSubscriberBlocksOnlyItself) {
  // Large records fill the stalled client's socket buffers quickly.
  Status big = Named("big");
  big.Sessions.resize(1);
  big.Sessions[0].Icon = std::string(256 * 1024, 'i');
  fake_.SetStatus(big);

  Conn stalled(server_->Port());
  stalled.ShrinkReceiveBuffer();
  stalled.Send(fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                           server_->Port(), server_->Token()));
  EventStream live(*server_);
  ASSERT_TRUE(live.Next());
  for (int i = 0; i < 40; ++i) {
    server_->Notify();  // never waits for the stalled one
    ASSERT_TRUE(live.Next());
  }
  Status last = Named("last");
  fake_.SetStatus(last);
  EXPECT_EQ(Post("/notice-bar", R"({"on":true})").status, 200);
  auto e = live.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["name"], "last");
  EXPECT_EQ(Do(Req{}).status, 200);
}

TEST_F(ControlApi, SubscribersAreCapped) {
  server_.reset();
  StartServer(ServerOptions{.max_subscribers = 2});
  auto a = std::make_unique<EventStream>(*server_);
  EventStream b(*server_);
  ASSERT_TRUE(a->Next());
  ASSERT_TRUE(b.Next());
  EventStream c(*server_);
  EXPECT_TRUE(c.head().starts_with("HTTP/1.1 503")) << c.head();
  EXPECT_EQ(c.conn().ReadAll(), "too many event subscribers\n");

  // A subscriber that leaves frees its place.
  a.reset();
  EXPECT_TRUE(orv::testing::WaitUntil([&] {
    EventStream d(*server_);
    return d.head().starts_with("HTTP/1.1 200");
  }));
}

TEST_F(ControlApi, SubscriberThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  server_.reset();
  StartServer(ServerOptions{.write_timeout = std::chrono::milliseconds(100), .max_subscribers = 1});
  Status big = Named("big");
  big.Sessions.resize(1);
  // More than the socket buffers on both sides take.
  big.Sessions[0].Icon = std::string(8 * 1024 * 1024, 'i');
  fake_.SetStatus(big);
  Conn stalled(server_->Port());
  stalled.ShrinkReceiveBuffer();
  stalled.Send(fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                           server_->Port(), server_->Token()));
  // Its place comes free once a write to it has stalled past the time-out.
  EXPECT_TRUE(orv::testing::WaitUntil([&] {
    EventStream next(*server_);
    return next.head().starts_with("HTTP/1.1 200");
  }));
}

TEST_F(ControlApi, ConnectionsBeyondTheCapAreClosedUnanswered) {
  server_.reset();
  StartServer(ServerOptions{.max_connections = 1});
  auto first = std::make_unique<EventStream>(*server_);
  ASSERT_TRUE(first->Next());
  Conn extra(server_->Port());
  extra.Send(Build(Req{}));
  EXPECT_EQ(extra.ReadAll(), "");
  first.reset();
  EXPECT_TRUE(orv::testing::WaitUntil([&] { return Do(Req{}).status == 200; }));
}

}  // namespace
}  // namespace orv::control
