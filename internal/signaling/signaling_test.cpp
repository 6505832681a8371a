#include "internal/signaling/signaling.h"

#include <utility>

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "internal/base/version.h"
#include "internal/base/agent_state.h"
#include "internal/server/server_api.h"
#include "tests/support/fake_control_server.h"

namespace orv::signaling {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;
using testing::FakeClock;
using testing::FakeControlServer;
using testing::LogCapture;
using testing::TempDir;

class FakeSession final : public SessionHandle {
 public:
  FakeSession(std::string sid, SessionOptions opt, bool relay) : sid_(std::move(sid)), opt_(std::move(opt)), relay_(relay) {}

  Status HandleOffer(const std::string& sdp) override {
    std::lock_guard lock(mu_);
    offer_ = sdp;
    if (fail_offer) return Fail("bad offer");
    return {};
  }
  void AddICE(std::string_view payload) override {
    std::lock_guard lock(mu_);
    ice_.emplace_back(payload);
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      ++close_calls_;
      if (closed_) return;
      closed_ = true;
    }
    if (!defer_close) FinishClose();
  }
  void RunRelay() override { relay_runs_++; }

  // Runs the close callback (for sessions whose close was deferred).
  void FinishClose() {
    if (opt_.OnClosed) opt_.OnClosed(sid_, authed);
  }

  std::string offer() {
    std::lock_guard lock(mu_);
    return offer_;
  }
  std::vector<std::string> ice() {
    std::lock_guard lock(mu_);
    return ice_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  const SessionOptions& options() const { return opt_; }
  bool relay() const { return relay_; }
  const std::string& sid() const { return sid_; }

  std::atomic<bool> authed{false};
  std::atomic<bool> fail_offer{false};
  std::atomic<bool> defer_close{false};
  std::atomic<int> relay_runs_{0};

 private:
  std::string sid_;
  SessionOptions opt_;
  bool relay_;
  std::mutex mu_;
  std::string offer_;
  std::vector<std::string> ice_;
  int close_calls_ = 0;
  bool closed_ = false;
};

class FakeLink final : public RelayLink {};

class FakeFactory final : public SessionFactory {
 public:
  Result<std::shared_ptr<SessionHandle>> New(const std::string& sid, const std::string& viewer,
                                             std::shared_ptr<Signaler> sig, SessionOptions opt) override {
    return Make(sid, viewer, std::move(opt), false);
  }
  Result<std::shared_ptr<RelayLink>> DialRelay(const std::string& server, const std::string& sid,
                                               const std::string& token) override {
    std::lock_guard lock(mu);
    dials.push_back(server + "|" + sid + "|" + token);
    if (!dial_error.empty()) return Fail(dial_error);
    return std::make_shared<FakeLink>();
  }
  Result<std::shared_ptr<SessionHandle>> NewRelaySession(const std::string& sid, const std::string& viewer,
                                                         std::shared_ptr<RelayLink> link, SessionOptions opt) override {
    EXPECT_TRUE(link);
    return Make(sid, viewer, std::move(opt), true);
  }

  Result<std::shared_ptr<SessionHandle>> Make(const std::string& sid, const std::string& viewer, SessionOptions opt,
                                              bool relay) {
    auto s = std::make_shared<FakeSession>(sid, std::move(opt), relay);
    if (defer_next_close) s->defer_close = true;
    if (authed_next) s->authed = true;
    if (fail_offer_next) s->fail_offer = true;
    std::lock_guard lock(mu);
    made.push_back(s);
    viewers.push_back(viewer);
    return s;
  }
  std::shared_ptr<FakeSession> At(size_t i) {
    std::lock_guard lock(mu);
    return i < made.size() ? made[i] : nullptr;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return made.size();
  }
  // The last session made for `sid` (sessions of different viewers are made
  // in no fixed order).
  std::shared_ptr<FakeSession> Find(const std::string& sid) {
    std::lock_guard lock(mu);
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if ((*it)->sid() == sid) return *it;
    }
    return nullptr;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> made;
  std::vector<std::string> viewers;
  std::vector<std::string> dials;
  std::string dial_error;
  std::atomic<bool> defer_next_close{false};
  std::atomic<bool> authed_next{false};
  std::atomic<bool> fail_offer_next{false};
};

class FakeRegistry final : public SessionRegistry {
 public:
  struct Entry {
    std::string viewer;
    bool relay;
    const SessionHandle* session;
  };
  void Add(const std::string& sid, const std::string& viewer, bool relay,
           std::shared_ptr<SessionHandle> session) override {
    std::lock_guard lock(mu);
    entries[sid] = Entry{viewer, relay, session.get()};
  }
  void Remove(const std::string& sid, const SessionHandle* session) override {
    std::lock_guard lock(mu);
    auto it = entries.find(sid);
    if (it != entries.end() && it->second.session == session) entries.erase(it);
  }
  std::optional<Entry> Get(const std::string& sid) {
    std::lock_guard lock(mu);
    auto it = entries.find(sid);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

class SignalingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSharingEnabled(true);
    base_live = LiveSessions();
    cfg = testing::NewConfig(dir, server.base());
    cfg->Update([](config::Config& c) {
      c.ID = "987654321";
      c.Token = "good-token";
      c.Name = "desk";
    });
    server.AddToken("good-token");
    deps.client = &client;
    deps.cfg = cfg.get();
    deps.sessions = &factory;
    deps.registry = &registry;
    deps.keys = [] { return config::Keys{}; };
    deps.rotate_passcode = [this] { ++rotations; };
    deps.write_state = [this] { ++state_writes; };
  }
  void TearDown() override {
    if (runner.joinable()) {
      if (peer) peer->Drop();
      runner.join();
    }
    SetSharingEnabled(false);
  }

  // Starts one connection on a thread of its own and waits for the server side.
  void Connect() {
    runner = std::thread([this] { reason = runSignaling(deps); });
    peer = server.ws().WaitConn();
    ASSERT_TRUE(peer);
  }
  // Ends the connection from the server side and waits for runSignaling.
  void Disconnect() {
    peer->Drop();
    runner.join();
  }
  void Send(const Json& j) { peer->SendText(DumpCompact(j)); }
  Json NextJson() {
    auto m = peer->Next();
    EXPECT_TRUE(m);
    if (!m) return Json();
    return ParseJson(*m).value_or(Json());
  }
  static Json ConnectMsg(const std::string& sid, const std::string& sdp = "v=0 offer") {
    return Json{{"type", "connect"}, {"sid", sid}, {"from", "viewer-" + sid}, {"from_ip", "203.0.113.7"},
                {"payload", {{"sdp", sdp}}}};
  }

  TempDir dir;
  FakeControlServer server;
  server::HttpClient client{15s};
  std::unique_ptr<config::Shared> cfg;
  FakeFactory factory;
  FakeRegistry registry;
  SignalingDeps deps;
  std::atomic<int> rotations{0};
  std::atomic<int> state_writes{0};
  int base_live = 0;
  std::thread runner;
  Error reason;
  std::shared_ptr<orv::testing::WsTestServer::Conn> peer;
};

TEST(SigMsgTest, EncodeLeavesOutEmptyFieldsInOrder) {
  SigMsg m;
  m.Type = "answer";
  m.To = "v1";
  m.SID = "s1";
  m.Payload = R"({"sdp":"x"})";
  EXPECT_EQ(EncodeSigMsg(m), R"({"type":"answer","to":"v1","sid":"s1","payload":{"sdp":"x"}})");
  SigMsg only;
  EXPECT_EQ(EncodeSigMsg(only), R"({"type":""})");
  SigMsg all{"t", "f", "to", "s", "1", "i", "e", "ip"};
  EXPECT_EQ(EncodeSigMsg(all), R"({"type":"t","from":"f","to":"to","sid":"s","payload":1,"id":"i","error":"e","from_ip":"ip"})");
}

TEST(SigMsgTest, DecodeMatchesKeysLooselyAndRefusesWrongTypes) {
  auto m = DecodeSigMsg(R"({"TYPE":"ice","Sid":"s","from":"v","payload":{"candidate":"c","sdpMid":"0"},"x":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "ice");
  EXPECT_EQ(m->SID, "s");
  EXPECT_EQ(ParseJson(m->Payload).value(), (Json{{"candidate", "c"}, {"sdpMid", "0"}}));
  EXPECT_FALSE(DecodeSigMsg("not json"));
  EXPECT_FALSE(DecodeSigMsg("[1,2]"));
  EXPECT_FALSE(DecodeSigMsg(R"({"type":5})"));
  EXPECT_TRUE(DecodeSigMsg(R"({"type":null})"));
}

// The payload is passed on as the text it came in; a payload nested far past
// any real message is refused without being rebuilt or walked recursively.
TEST(SigMsgTest, PayloadStaysRawAndDeepNestingIsRefused) {
  auto m = DecodeSigMsg("{\"type\":\"ice\", \"payload\" : {\"candidate\": \"c\" , \"n\":[1, 2.50]} , \"sid\":\"s\"}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, R"({"candidate": "c" , "n":[1, 2.50]})");
  EXPECT_EQ(m->SID, "s");
  auto dup = DecodeSigMsg(R"({"type":"a","payload":1,"type":"b","payload":[2]})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Type, "b");  // the last of a repeated key, as a parsed object keeps it
  EXPECT_EQ(dup->Payload, "[2]");

  const size_t depth = 300000;
  std::string deep = R"({"type":"ice","sid":"s","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto refused = DecodeSigMsg(deep);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kJsonTooDeep));
  std::string deep_obj = R"({"type":"ice","payload":)";
  for (size_t i = 0; i < depth; ++i) deep_obj += R"({"a":)";
  deep_obj += "1" + std::string(depth, '}') + "}";
  EXPECT_FALSE(DecodeSigMsg(deep_obj));

  std::string nested_ok = R"({"type":"ice","payload":)" + std::string(kMaxJsonDepth - 1, '[') +
                          std::string(kMaxJsonDepth - 1, ']') + "}";
  EXPECT_TRUE(DecodeSigMsg(nested_ok));
  EXPECT_FALSE(DecodeSigMsg(R"({"type":"ice","payload":)" + std::string(kMaxJsonDepth, '[') +
                            std::string(kMaxJsonDepth, ']') + "}"));
}

TEST(SignalingUrl, EscapesTheToken) {
  EXPECT_EQ(SignalingURL("https://srv.example/base", "a+b&c/d"),
            "wss://srv.example/base/ws/device?token=a%2Bb%26c%2Fd&version=0.3.16");
  EXPECT_EQ(SignalingURL("http://127.0.0.1:8080", "t"), "ws://127.0.0.1:8080/ws/device?token=t&version=0.3.16");
  EXPECT_EQ(FormatPause(3s), "3s");
  EXPECT_EQ(FormatPause(48s), "48s");
}

TEST_F(SignalingTest, ProductionFactoryRefusesConnectAsUnavailable) {
  LogCapture logs;
  deps.sessions = nullptr;  // the build's own factory
  Connect();
  EXPECT_TRUE(logs.WaitFor("connected to " + server.base() + " as 987654321"));
  EXPECT_TRUE(WaitUntil([] { return Connected(); }));
  Send(Json{{"type", "hello"}, {"id", "987654321"}});
  Send(ConnectMsg("s1"));
  auto m = peer->Next();
  ASSERT_TRUE(m);
  // Only type, to, sid and payload: never from, id, error or from_ip.
  EXPECT_EQ(*m, R"({"type":"error","to":"viewer-s1","sid":"s1","payload":{"error":"viewer sessions are not available in this build"}})");
  EXPECT_TRUE(logs.Has("signaling ready (id=987654321)"));
  EXPECT_TRUE(logs.Has("[s1] incoming from viewer-s1"));
  EXPECT_TRUE(logs.Has("[s1] session: viewer sessions are not available in this build"));
  EXPECT_EQ(server.Requests("/api/v1/turn-credentials").size(), 1u);
  EXPECT_EQ(LiveSessions(), base_live);

  Send(Json{{"type", "relay"}, {"sid", "s2"}, {"from", "v2"}});
  auto r = ParseJson(peer->Next().value_or("")).value_or(Json());
  EXPECT_EQ(r["payload"]["error"], "relay unavailable: viewer sessions are not available in this build");
  Disconnect();
  EXPECT_FALSE(Connected());
}

TEST_F(SignalingTest, SharingOffAnswersErrorAndCreatesNothing) {
  Connect();
  SetSharingEnabled(false);
  Send(ConnectMsg("s1"));
  EXPECT_EQ(NextJson(), (Json{{"type", "error"}, {"to", "viewer-s1"}, {"sid", "s1"},
                              {"payload", {{"error", "この端末は共有を停止しています"}}}}));
  Send(Json{{"type", "relay"}, {"sid", "s2"}, {"from", "v2"}});
  EXPECT_EQ(NextJson()["payload"]["error"], "この端末は共有を停止しています");
  EXPECT_EQ(factory.Count(), 0u);
  EXPECT_TRUE(registry.entries.empty());
  EXPECT_TRUE(factory.dials.empty());
  EXPECT_EQ(LiveSessions(), base_live);
}

TEST_F(SignalingTest, UndecodableMessagesAndEmptyOffersAreSkipped) {
  deps.sessions = nullptr;
  Connect();
  peer->SendText("not json at all");
  peer->SendBinary("\x01\x02");
  Send(Json{{"type", 42}});
  Send(Json{{"type", "connect"}, {"sid", "empty"}, {"from", "v"}, {"payload", {{"sdp", ""}}}});
  Send(Json{{"type", "connect"}, {"sid", "bad"}, {"from", "v"}, {"payload", "oops"}});
  Send(Json{{"type", "connect"}, {"sid", "none"}, {"from", "v"}});
  Send(Json{{"type", "mystery"}, {"sid", "m"}});
  Send(Json{{"type", "ice"}, {"sid", "unknown"}, {"payload", {{"candidate", "c"}}}});
  Send(Json{{"type", "bye"}, {"sid", "unknown"}});
  Send(ConnectMsg("good"));
  // The first reply is the one for the good request: nothing before it was answered.
  EXPECT_EQ(NextJson()["sid"], "good");
}

// Over a real socket: a message over the size limit and one nested too deep
// are dropped with a log line each, and the connection goes on.
TEST_F(SignalingTest, OversizedAndDeepMessagesAreDroppedAndTheNextHandled) {
  LogCapture logs;
  Connect();
  Send(ConnectMsg("huge", "v=0\r\na=x:" + std::string(kMaxSignalingMessage, 'x')));
  const size_t depth = 300000;
  peer->SendText(R"({"type":"connect","sid":"deep","from":"v","payload":{"sdp":"v=0","x":)" + std::string(depth, '[') +
                 std::string(depth, ']') + "}}");
  Send(ConnectMsg("good"));
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == 1; }));
  EXPECT_EQ(factory.viewers[0], "viewer-good");
  EXPECT_TRUE(logs.WaitFor("signaling: dropped a message of "));
  EXPECT_TRUE(logs.Has("signaling: dropped a message: JSON nested too deep"));
  EXPECT_TRUE(Connected());
}

TEST_F(SignalingTest, SessionLifecycleThroughTheMap) {
  LogCapture logs;
  Connect();
  Send(ConnectMsg("s1", "v=0 the offer"));
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == 1 && !factory.At(0)->offer().empty(); }));
  auto s = factory.At(0);
  EXPECT_EQ(s->offer(), "v=0 the offer");
  EXPECT_EQ(factory.viewers[0], "viewer-s1");
  const SessionOptions& o = s->options();
  ASSERT_EQ(o.ICEServers.size(), 1u);
  EXPECT_EQ(o.ICEServers[0].URLs, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(o.Name, "desk");
  EXPECT_EQ(o.Platform, kPlatform);
  EXPECT_EQ(o.Version, kVersion);
  EXPECT_EQ(o.ViewerIP, "203.0.113.7");
  EXPECT_EQ(o.Quality.FPS, 15);
  EXPECT_EQ(o.Quality.Q, 60);
  EXPECT_EQ(o.Quality.Kbps, 6000);
  EXPECT_EQ(o.VideoMode, "h264");
  EXPECT_EQ(o.AudioCfg.Source, "system");
  EXPECT_EQ(o.AudioCfg.Channels, 2);
  EXPECT_EQ(o.AudioCfg.FrameMs, 20);
  EXPECT_EQ(o.AudioCfg.BitrateBps, 96000);
  EXPECT_TRUE(o.AllowAsk);
  EXPECT_TRUE(o.Keys);
  EXPECT_EQ(LiveSessions(), base_live + 1);
  auto entry = registry.Get("s1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->session, s.get());
  EXPECT_FALSE(entry->relay);
  EXPECT_EQ(entry->viewer, "viewer-s1");

  Send(Json{{"type", "ice"}, {"sid", "s1"}, {"payload", {{"candidate", "candidate:1 1 udp 1 1.2.3.4 5 typ host"}}}});
  ASSERT_TRUE(WaitUntil([&] { return s->ice().size() == 1; }));
  EXPECT_EQ(ParseJson(s->ice()[0]).value()["candidate"], "candidate:1 1 udp 1 1.2.3.4 5 typ host");

  Send(Json{{"type", "bye"}, {"sid", "s1"}});
  ASSERT_TRUE(WaitUntil([&] { return s->closed(); }));
  EXPECT_TRUE(logs.WaitFor("[s1] closed"));
  EXPECT_EQ(LiveSessions(), base_live);
  EXPECT_FALSE(registry.Get("s1"));
  // A session that never authenticated does not change the passcode.
  EXPECT_EQ(rotations, 0);
  EXPECT_EQ(state_writes, 0);
}

// A viewer whose TURN credentials are slow to come holds up no other viewer;
// its own later messages wait for its session and arrive in order.
TEST_F(SignalingTest, ASlowTurnRequestHoldsUpNoOtherSession) {
  LogCapture logs;
  Connect();
  Send(ConnectMsg("fast"));
  ASSERT_TRUE(WaitUntil([&] { return factory.Find("fast") && !factory.Find("fast")->offer().empty(); }));
  auto fast = factory.Find("fast");

  server.ws().HoldRequests("/api/v1/turn-credentials");
  Send(ConnectMsg("slow"));
  ASSERT_TRUE(WaitUntil([&] { return server.ws().HeldCount() == 1; }));
  Send(Json{{"type", "ice"}, {"sid", "slow"}, {"payload", {{"candidate", "c-slow"}}}});
  Send(Json{{"type", "ice"}, {"sid", "fast"}, {"payload", {{"candidate", "c-fast"}}}});
  Send(Json{{"type", "bye"}, {"sid", "fast"}});
  // While "slow" still waits for its credentials, "fast" gets its candidate and closes.
  ASSERT_TRUE(WaitUntil([&] { return fast->closed(); }));
  ASSERT_EQ(fast->ice().size(), 1u);
  EXPECT_EQ(ParseJson(fast->ice()[0]).value()["candidate"], "c-fast");
  EXPECT_FALSE(factory.Find("slow"));
  EXPECT_EQ(server.ws().HeldCount(), 1u);

  server.ws().ReleaseHeld();
  ASSERT_TRUE(WaitUntil([&] { return factory.Find("slow") && factory.Find("slow")->ice().size() == 1; }));
  auto slow = factory.Find("slow");
  EXPECT_EQ(slow->offer(), "v=0 offer");
  EXPECT_EQ(ParseJson(slow->ice()[0]).value()["candidate"], "c-slow");
  EXPECT_EQ(slow->options().ICEServers.size(), 1u);
}

// Stopping the connection tells every viewer "bye" (no payload) and closes
// every session before the socket goes.
TEST_F(SignalingTest, StopSaysByeToEveryViewerAndClosesItsSession) {
  std::stop_source stop;
  runner = std::thread([this, token = stop.get_token()] { reason = runSignaling(deps, token); });
  peer = server.ws().WaitConn();
  ASSERT_TRUE(peer);
  Send(ConnectMsg("a"));
  Send(ConnectMsg("b"));
  ASSERT_TRUE(WaitUntil([&] { return LiveSessions() == base_live + 2; }));

  stop.request_stop();
  std::map<std::string, Json> byes;
  while (auto m = peer->Next()) {
    auto j = ParseJson(*m).value_or(Json());
    if (j["type"] == "bye") byes[j["sid"].get<std::string>()] = j;
  }
  runner.join();
  EXPECT_EQ(byes["a"], (Json{{"type", "bye"}, {"to", "viewer-a"}, {"sid", "a"}}));
  EXPECT_EQ(byes["b"], (Json{{"type", "bye"}, {"to", "viewer-b"}, {"sid", "b"}}));
  EXPECT_TRUE(factory.Find("a")->closed());
  EXPECT_TRUE(factory.Find("b")->closed());
  EXPECT_EQ(LiveSessions(), base_live);
  EXPECT_FALSE(Connected());
}

// Stopping does not wait out a TURN request that hangs: the request is ended.
TEST_F(SignalingTest, StopEndsATurnRequestInProgress) {
  LogCapture logs;
  std::stop_source stop;
  runner = std::thread([this, token = stop.get_token()] { reason = runSignaling(deps, token); });
  peer = server.ws().WaitConn();
  ASSERT_TRUE(peer);
  server.ws().HoldRequests("/api/v1/turn-credentials");
  Send(ConnectMsg("held"));
  ASSERT_TRUE(WaitUntil([&] { return server.ws().HeldCount() == 1; }));
  stop.request_stop();
  runner.join();
  EXPECT_TRUE(logs.Has("/api/v1/turn-credentials\": stopped")) << "the request ran to its time-out";
  EXPECT_FALSE(Connected());
  EXPECT_EQ(LiveSessions(), base_live);
}

// A control server that takes the connection and never answers the upgrade:
// stopping ends the dial at once instead of after its 45 s.
TEST_F(SignalingTest, StopEndsADialTheServerNeverAnswers) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = silent.local_endpoint().port();
  cfg->Update([port](config::Config& c) { c.Server = fmt::format("http://127.0.0.1:{}", port); });
  boost::asio::ip::tcp::socket held(ioc);
  std::stop_source stop;
  runner = std::thread([&] { reason = runSignaling(deps, stop.get_token()); });
  silent.accept(held);
  stop.request_stop();
  runner.join();
  EXPECT_NE(reason.text().find("stopped"), std::string::npos) << reason.text();
  EXPECT_FALSE(Connected());
}

TEST_F(SignalingTest, FailedOfferClosesTheSession) {
  LogCapture logs;
  factory.fail_offer_next = true;
  Connect();
  Send(ConnectMsg("s1"));
  ASSERT_TRUE(logs.WaitFor("[s1] closed"));
  EXPECT_TRUE(logs.Has("[s1] offer: bad offer"));
  EXPECT_TRUE(factory.At(0)->closed());
  EXPECT_EQ(LiveSessions(), base_live);
  EXPECT_FALSE(registry.Get("s1"));
}

TEST_F(SignalingTest, RotationAfterAnAuthenticatedClose) {
  LogCapture logs;
  struct Case {
    bool authed;
    const char* mode;
    const char* rotate;
    bool relay;
    bool rotates;
  };
  const Case cases[] = {
      {true, "auto", "session", false, true},   {true, "both", "session", false, true},
      {true, "fixed", "session", false, false}, {true, "auto", "manual", false, false},
      {false, "auto", "session", false, false}, {true, "auto", "session", true, true},
  };
  Connect();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    cfg->Update([&](config::Config& cf) {
      cf.PasscodeMode = c.mode;
      cf.AutoRotate = c.rotate;
    });
    factory.authed_next = c.authed;
    const int before_rot = rotations, before_state = state_writes;
    const size_t before_lines = logs.lines().size();
    const std::string sid = "r" + std::to_string(n++);
    if (c.relay) {
      Send(Json{{"type", "relay"}, {"sid", sid}, {"from", "v"}});
    } else {
      Send(ConnectMsg(sid));
    }
    ASSERT_TRUE(WaitUntil([&] { return factory.Count() == static_cast<size_t>(n); }));
    Send(Json{{"type", "bye"}, {"sid", sid}});
    // Messages are handled in order: once a request sent with sharing off
    // has been refused, the close before it has run its callback.
    SetSharingEnabled(false);
    Send(ConnectMsg("barrier"));
    EXPECT_EQ(NextJson()["sid"], "barrier");
    SetSharingEnabled(true);
    ASSERT_TRUE(logs.Has("[" + sid + "] " + (c.relay ? "relay closed" : "closed")));
    EXPECT_EQ(rotations - before_rot, c.rotates ? 1 : 0);
    EXPECT_EQ(state_writes - before_state, c.rotates ? 1 : 0);
    auto lines = logs.lines();
    int rotated_lines = 0;
    for (size_t i = before_lines; i < lines.size(); ++i) {
      if (lines[i].find("auto passcode rotated") != std::string::npos) {
        ++rotated_lines;
        EXPECT_EQ(lines[i], "auto passcode rotated");  // the passcode itself is never logged
      }
    }
    EXPECT_EQ(rotated_lines, c.rotates && !c.relay ? 1 : 0);
    EXPECT_EQ(LiveSessions(), base_live);
  }
}

TEST_F(SignalingTest, ASecondConnectReplacesTheSessionAndALateCloseLeavesTheNewOne) {
  Connect();
  factory.defer_next_close = true;
  factory.authed_next = true;
  Send(ConnectMsg("dup"));
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == 1; }));
  auto first = factory.At(0);
  factory.defer_next_close = false;
  factory.authed_next = false;

  Send(ConnectMsg("dup"));
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == 2; }));
  auto second = factory.At(1);
  ASSERT_TRUE(WaitUntil([&] { return registry.Get("dup") && registry.Get("dup")->session == second.get(); }));
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(LiveSessions(), base_live + 1);

  // The replaced session's close callback runs late.
  first->FinishClose();
  EXPECT_EQ(LiveSessions(), base_live + 1);
  ASSERT_TRUE(registry.Get("dup"));
  EXPECT_EQ(registry.Get("dup")->session, second.get());
  EXPECT_EQ(rotations, 1);  // it had authenticated

  // The map still routes to the new session.
  Send(Json{{"type", "ice"}, {"sid", "dup"}, {"payload", {{"candidate", "c2"}}}});
  ASSERT_TRUE(WaitUntil([&] { return second->ice().size() == 1; }));
  EXPECT_TRUE(first->ice().empty());
  Send(Json{{"type", "bye"}, {"sid", "dup"}});
  ASSERT_TRUE(WaitUntil([&] { return second->closed(); }));
  EXPECT_EQ(LiveSessions(), base_live);
  EXPECT_FALSE(registry.Get("dup"));
}

TEST_F(SignalingTest, ViewersNotYetAdmittedAreCapped) {
  LogCapture logs;
  deps.pending = std::make_shared<session::PendingLimit>();
  const int cap = deps.pending->Max();
  EXPECT_EQ(cap, 16);
  Connect();
  for (int i = 0; i < cap; ++i) Send(ConnectMsg("s" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == static_cast<size_t>(cap); }));
  const size_t turn_requests = server.Requests("/api/v1/turn-credentials").size();

  // One more is refused before anything is fetched or made, over WebRTC and the relay.
  Send(ConnectMsg("over"));
  EXPECT_EQ(NextJson(), (Json{{"type", "error"}, {"to", "viewer-over"}, {"sid", "over"},
                              {"payload", {{"error", "too many viewers are waiting to be admitted; try again later"}}}}));
  Send(Json{{"type", "relay"}, {"sid", "over-relay"}, {"from", "v"}});
  EXPECT_EQ(NextJson()["payload"]["error"], "too many viewers are waiting to be admitted; try again later");
  EXPECT_TRUE(logs.Has("[over] refused: 16 viewers are waiting to be admitted"));
  EXPECT_EQ(factory.Count(), static_cast<size_t>(cap));
  EXPECT_TRUE(factory.dials.empty());
  EXPECT_EQ(server.Requests("/api/v1/turn-credentials").size(), turn_requests);
  EXPECT_FALSE(registry.Get("over"));
  EXPECT_EQ(LiveSessions(), base_live + cap);

  // A session that is admitted, and one that closes, each make room once.
  factory.Find("s0")->options().Seat->Release();
  factory.Find("s0")->options().Seat->Release();
  EXPECT_EQ(deps.pending->Taken(), cap - 1);
  Send(Json{{"type", "bye"}, {"sid", "s1"}});
  ASSERT_TRUE(logs.WaitFor("[s1] closed"));
  EXPECT_EQ(deps.pending->Taken(), cap - 2);
  Send(Json{{"type", "bye"}, {"sid", "s0"}});  // admitted earlier: nothing more comes back
  ASSERT_TRUE(logs.WaitFor("[s0] closed"));
  EXPECT_EQ(deps.pending->Taken(), cap - 2);
  Send(ConnectMsg("late1"));
  Send(ConnectMsg("late2"));
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == static_cast<size_t>(cap + 2); }));
  Send(ConnectMsg("late3"));
  EXPECT_EQ(NextJson()["sid"], "late3");
  EXPECT_EQ(factory.Count(), static_cast<size_t>(cap + 2));

  // Losing the connection gives every seat back.
  Disconnect();
  EXPECT_EQ(deps.pending->Taken(), 0);
}

TEST_F(SignalingTest, RelayReplacesAWebRtcSession) {
  LogCapture logs;
  cfg->Update([](config::Config& c) { c.Kbps = 0; });
  Connect();
  factory.authed_next = true;
  Send(ConnectMsg("x"));
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == 1; }));
  factory.authed_next = false;
  Send(Json{{"type", "relay"}, {"sid", "x"}, {"from", "viewer-x"}, {"from_ip", "198.51.100.1"}});
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == 2; }));
  auto webrtc = factory.At(0);
  auto relay = factory.At(1);
  EXPECT_TRUE(webrtc->closed());
  EXPECT_EQ(rotations, 1);
  EXPECT_TRUE(relay->relay());
  EXPECT_TRUE(relay->options().ICEServers.empty());
  EXPECT_EQ(relay->options().Quality.Kbps, 6000);
  EXPECT_EQ(webrtc->options().Quality.Kbps, 0);
  EXPECT_EQ(relay->options().ViewerIP, "198.51.100.1");
  EXPECT_EQ(factory.dials.at(0), server.base() + "|x|good-token");
  ASSERT_TRUE(WaitUntil([&] { return relay->relay_runs_ == 1; }));
  ASSERT_TRUE(registry.Get("x"));
  EXPECT_TRUE(registry.Get("x")->relay);
  EXPECT_EQ(registry.Get("x")->session, relay.get());
  EXPECT_EQ(LiveSessions(), base_live + 1);
  EXPECT_TRUE(logs.Has("[x] relay requested by viewer-x"));
  Send(Json{{"type", "bye"}, {"sid", "x"}});
  ASSERT_TRUE(logs.WaitFor("[x] relay closed"));
  EXPECT_EQ(LiveSessions(), base_live);
}

TEST_F(SignalingTest, RelayDialFailureIsReported) {
  LogCapture logs;
  factory.dial_error = "relay dial 404: websocket: bad handshake";
  Connect();
  Send(Json{{"type", "relay"}, {"sid", "r"}, {"from", "v"}});
  EXPECT_EQ(NextJson()["payload"]["error"], "relay unavailable: relay dial 404: websocket: bad handshake");
  EXPECT_TRUE(logs.Has("[r] relay dial: relay dial 404: websocket: bad handshake"));
  EXPECT_EQ(factory.Count(), 0u);
  EXPECT_EQ(LiveSessions(), base_live);
}

TEST_F(SignalingTest, PingsAreAnswered) {
  deps.sessions = nullptr;
  Connect();
  peer->Ping("keepalive-1");
  EXPECT_TRUE(peer->WaitPong("keepalive-1"));
  // Messages still flow afterwards.
  Send(ConnectMsg("after"));
  EXPECT_EQ(NextJson()["sid"], "after");
}

TEST_F(SignalingTest, LosingTheConnectionClosesEverySession) {
  Connect();
  Send(ConnectMsg("a"));
  Send(ConnectMsg("b"));
  ASSERT_TRUE(WaitUntil([&] { return factory.Count() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return LiveSessions() == base_live + 2; }));
  EXPECT_TRUE(Connected());
  Disconnect();
  EXPECT_FALSE(reason.text().empty());
  EXPECT_TRUE(factory.At(0)->closed());
  EXPECT_TRUE(factory.At(1)->closed());
  EXPECT_EQ(LiveSessions(), base_live);
  EXPECT_FALSE(Connected());
  EXPECT_TRUE(registry.entries.empty());
}

TEST_F(SignalingTest, TokenIsEscapedAndA401CarriesTheStatus) {
  cfg->Update([](config::Config& c) { c.Token = "a+b&c/d"; });
  server.AddToken("a+b&c/d");
  Connect();
  EXPECT_EQ(peer->target, "/ws/device?token=a%2Bb%26c%2Fd&version=0.3.16");
  Disconnect();

  cfg->Update([](config::Config& c) { c.Token = "revoked"; });
  Error err = runSignaling(deps);
  ASSERT_TRUE(err.http_status());
  EXPECT_EQ(*err.http_status(), 401);
  EXPECT_TRUE(err.text().starts_with("dial 401: ")) << err.text();
}

TEST_F(SignalingTest, TheTokenStaysOutOfDialErrorsAndLogs) {
  const std::string token = "tok-SECRET-5150";
  // A closed port (in either letter case of the scheme), an address that does
  // not parse, and a server that refuses the token with 401.
  const std::vector<std::string> addresses = {"http://127.0.0.1:1", "HTTP://127.0.0.1:1", "http://[::1", server.base()};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    cfg->Update([&](config::Config& c) {
      c.Server = address;
      c.Token = token;
    });
    LogCapture logs;
    Error err = runSignaling(deps);
    EXPECT_FALSE(err.text().empty());
    EXPECT_EQ(err.text().find(token), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find('?'), std::string::npos) << err.text();  // no address with its query

    // The loop's own lines and a request that carries the token as bearer.
    FakeClock clock;
    std::stop_source stop;
    clock.OnSleep([&](auto) { stop.request_stop(); });
    SignalingLoop(deps, clock, stop.get_token());
    cfg->Update([&](config::Config& c) { c.Token = token; });
    (void)server::iceServers(client, *cfg);
    EXPECT_FALSE(logs.lines().empty());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

TEST_F(SignalingTest, LoopBacksOffThreeSixTwelveTwentyFourFortyEight) {
  LogCapture logs;
  cfg->Update([](config::Config& c) { c.Server = "http://127.0.0.1:1"; });
  FakeClock clock;
  std::stop_source stop;
  clock.OnSleep([&](auto) {
    if (clock.sleeps().size() == 7) stop.request_stop();
  });
  SignalingLoop(deps, clock, stop.get_token());
  std::vector<std::chrono::milliseconds> want = {3s, 6s, 12s, 24s, 48s, 48s, 48s};
  EXPECT_EQ(clock.sleeps(), want);
  EXPECT_TRUE(logs.Has("(retry in 3s)"));
  EXPECT_TRUE(logs.Has("(retry in 48s)"));
  EXPECT_TRUE(logs.Has("signaling: dial tcp 127.0.0.1:1: "));
}

TEST_F(SignalingTest, LoopKeepsThePauseAfterAGoodConnection) {
  std::atomic<int> attempts{0};
  server.ws().SetUpgradeDecider([&](const auto&) { return ++attempts <= 2 ? 503 : 101; });
  FakeClock clock;
  std::stop_source stop;
  clock.OnSleep([&](auto) {
    if (clock.sleeps().size() == 3) stop.request_stop();
  });
  std::thread loop([&] { SignalingLoop(deps, clock, stop.get_token()); });
  auto conn = server.ws().WaitConn();
  ASSERT_TRUE(conn);
  conn->Drop();
  loop.join();
  std::vector<std::chrono::milliseconds> want = {3s, 6s, 12s};
  EXPECT_EQ(clock.sleeps(), want);
}

TEST_F(SignalingTest, LoopReEnrollsAfter401AndConnectsWithTheNewToken) {
  LogCapture logs;
  server.ClearTokens();  // the stored token is no longer valid
  FakeClock clock;
  std::stop_source stop;
  clock.OnSleep([&](auto) {
    if (clock.sleeps().size() == 2) stop.request_stop();
  });
  std::thread loop([&] { SignalingLoop(deps, clock, stop.get_token()); });
  auto conn = server.ws().WaitConn();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(logs.Has("token rejected; re-enrolling"));
  EXPECT_TRUE(logs.Has("enrolled as 123456789"));
  EXPECT_FALSE(logs.Has("signaling: dial 401"));
  EXPECT_EQ(cfg->Snapshot().ID, "123456789");
  EXPECT_EQ(cfg->Snapshot().Token, "tok+1&/=");
  EXPECT_NE(conn->target.find("token=tok%2B1%26%2F%3D&"), std::string::npos) << conn->target;
  conn->Drop();
  loop.join();
  // The re-enrollment happened before the first pause, and state.json shows the new identifier.
  EXPECT_EQ(clock.sleeps().front(), 3s);
  EXPECT_EQ(state_writes, 1);
}

}  // namespace
}  // namespace orv::signaling
