#include "internal/session/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/ws_test_server.h"
#include "internal/session/fake_platform.h"
#include "internal/session/relay_fixture.h"
#include "internal/session/relay_frame.h"
#include "internal/session/session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace orv::session {
namespace {

using namespace std::chrono_literals;
using orv::testing::WsTestServer;
namespace v = relay_vectors;

// ---- keys and frames against the fixed vectors ----

TEST(RelayFrame, KeysAndFramesMatchTheReferenceVectors) {
  auto keys = DeriveRelayKeys(v::Hex(v::kShared), v::Hex(v::kSalt));
  ASSERT_TRUE(keys);
  EXPECT_EQ(HexEncode(keys->HostToViewer), v::kHostToViewer);
  EXPECT_EQ(HexEncode(keys->ViewerToHost), v::kViewerToHost);

  auto f0 = SealRelayFrame(keys->HostToViewer, 0, kRelayCtrl, 0, AsBytes(R"({"t":"auth_ok"})"));
  ASSERT_TRUE(f0);
  EXPECT_EQ(HexEncode(*f0), v::kHostFrame0);
  const Bytes video{2, 0, 0, 0, 1};
  auto f1 = SealRelayFrame(keys->HostToViewer, 1, kRelayVideo, kRelayBinary, video);
  ASSERT_TRUE(f1);
  EXPECT_EQ(HexEncode(*f1), v::kHostFrame1);

  auto in = OpenRelayFrame(keys->ViewerToHost, v::Hex(v::kViewerFrame7));
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->Counter, 7u);
  EXPECT_EQ(in->Channel, kRelayInput);
  EXPECT_EQ(in->Flags, 0);
  EXPECT_EQ(ToString(in->Payload), R"({"t":"mm","x":1,"y":2})");
  // The other direction's key opens nothing.
  EXPECT_TRUE(OpenRelayFrame(keys->HostToViewer, v::Hex(v::kViewerFrame7)).error().is(kRelayFrameUnopened));
}

TEST(RelayFrame, TheOpenerRefusesWhatIsShortForgedReplayedOrReordered) {
  const Bytes key = v::Hex(v::kViewerToHost);
  auto seal = [&](uint64_t ctr, std::string_view payload) {
    return *SealRelayFrame(key, ctr, kRelayCtrl, 0, AsBytes(payload));
  };
  Bytes one_byte_plain;  // authentic, but without channel and flags
  {
    Bytes nonce(12, 0);
    nonce[11] = 9;
    one_byte_plain = nonce;
    Bytes sealed = *crypto::AesGcmSeal(key, nonce, Bytes{1});
    one_byte_plain.insert(one_byte_plain.end(), sealed.begin(), sealed.end());
  }
  Bytes forged = seal(3, "x");
  forged.back() ^= 1;

  RelayOpener opener(key);
  struct Case {
    const char* name;
    Bytes frame;
    const ErrorKind* want;  // null: opens
  } cases[] = {
      {"first, counter 5", seal(5, "a"), nullptr},
      {"replayed", seal(5, "a"), &kRelayFrameReplayed},
      {"older", seal(4, "b"), &kRelayFrameReplayed},
      {"27 bytes", Bytes(27, 0), &kRelayFrameShort},
      {"28 bytes that do not authenticate", Bytes(28, 0), &kRelayFrameUnopened},
      {"altered tag", forged, &kRelayFrameUnopened},
      {"plaintext of one byte", one_byte_plain, &kRelayFrameUnopened},
      {"over 8 MiB", Bytes(kRelayMaxMessage + 1, 0), &kRelayFrameTooLong},
      {"next, counter 6", seal(6, "c"), nullptr},
      {"a gap is fine, counter 100", seal(100, "d"), nullptr},
  };
  for (auto& c : cases) {
    auto f = opener.Open(c.frame);
    if (!c.want) {
      EXPECT_TRUE(f) << c.name << ": " << f.error().text();
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_TRUE(f.error().is(*c.want)) << c.name << ": " << f.error().text();
    }
  }
  // Refused frames do not move the counter: 101 still opens after them.
  EXPECT_TRUE(opener.Open(seal(101, "e")));
}

TEST(RelayURL, SchemesAndEscaping) {
  struct Case {
    const char *server, *sid, *token, *want;
  } cases[] = {
      {"http://127.0.0.1:8080", "s1", "t1", "ws://127.0.0.1:8080/ws/relay?sid=s1&role=host&token=t1"},
      {"https://orv.example", "s1", "t1", "wss://orv.example/ws/relay?sid=s1&role=host&token=t1"},
      {"HTTPS://orv.example:8443", "a b", "x&role=viewer", "wss://orv.example:8443/ws/relay?sid=a+b&role=host&token=x%26role%3Dviewer"},
      {"http://h", "s/1?#", "t+=", "ws://h/ws/relay?sid=s%2F1%3F%23&role=host&token=t%2B%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayURL(c.server, c.sid, c.token), c.want) << c.server;
}

// ---- the connection ----

TEST(RelayConn, DialRefusedByTheServerCarriesTheStatus) {
  WsTestServer server;
  server.SetUpgradeDecider([](const WsTestServer::HttpRequest&) { return 403; });
  auto r = RelayConn::Dial(server.http_base(), "sid1", "tok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("relay dial 403: ")) << r.error().text();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/ws/relay?sid=sid1&role=host&token=tok");
}

struct RelayConnTest : ::testing::Test {
  void SetUp() override {
    auto r = RelayConn::Dial(server.http_base(), "sid1", "tok");
    ASSERT_TRUE(r) << r.error().text();
    relay = *r;
    viewer = std::make_unique<TestRelayViewer>(server.WaitConn());
    ASSERT_TRUE(viewer->conn);
  }
  // Keys both ends with a fixed salt.
  void Key() {
    const Bytes salt = v::Hex(v::kSalt);
    ASSERT_TRUE(relay->Derive(viewer->pub, Base64Encode(salt)));
    viewer->Derive(relay->PublicKey(), salt);
  }

  WsTestServer server;
  std::shared_ptr<RelayConn> relay;
  std::unique_ptr<TestRelayViewer> viewer;
};

TEST_F(RelayConnTest, PlainBeforeKeyingThenSealedFramesCountFromZero) {
  EXPECT_EQ(relay->PublicKey().size(), 88u);
  EXPECT_EQ(Base64Decode(relay->PublicKey())->at(0), 0x04);

  viewer->SendPlain("hello");
  viewer->SendPlain(R"({"type":"relay_ready","sid":"sid1"})");
  ASSERT_TRUE(relay->WaitReady(5s));

  EXPECT_FALSE(relay->Keyed());
  EXPECT_EQ(relay->Send(kRelayCtrl, 0, AsBytes("x")).error().text(), "relay not keyed");
  ASSERT_TRUE(relay->SendPlain(R"({"t":"challenge"})"));
  EXPECT_EQ(viewer->Next()->payload, R"({"t":"challenge"})");

  EXPECT_FALSE(relay->Derive("not base64!", "AAAA"));
  EXPECT_FALSE(relay->Derive(Base64Encode(Bytes(65, 4)), "AAAA"));  // not on the curve
  EXPECT_FALSE(relay->Keyed());
  Key();
  EXPECT_TRUE(relay->Keyed());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relay->Send(kRelayVideo, kRelayBinary, Bytes{uint8_t(i)}));
  for (uint64_t i = 0; i < 3; ++i) {
    auto m = viewer->Next();
    ASSERT_TRUE(m && m->sealed);
    EXPECT_EQ(m->counter, i);
    EXPECT_EQ(m->channel, kRelayVideo);
    EXPECT_EQ(m->flags, kRelayBinary);
    EXPECT_EQ(m->payload, std::string(1, char(i)));
  }
  EXPECT_EQ(relay->Buffered(), 0u);

  relay->Close();
  EXPECT_EQ(relay->SendPlain("x").error().text(), "relay closed");
  EXPECT_EQ(relay->Send(kRelayCtrl, 0, AsBytes("x")).error().text(), "relay closed");
  EXPECT_TRUE(viewer->conn->WaitGone());
}

TEST_F(RelayConnTest, TheReadLoopDropsWhatItMustAndEndsOnOversize) {
  orv::testing::LogCapture log;
  std::mutex mu;
  std::vector<std::string> texts, frames;
  std::promise<Status> ended;
  std::thread loop([&] {
    ended.set_value(relay->ReadLoop(
        [&](std::string_view t) {
          std::lock_guard lock(mu);
          texts.emplace_back(t);
        },
        [&](uint8_t ch, uint8_t flags, ByteView p) {
          std::lock_guard lock(mu);
          frames.push_back(fmt::format("{} {} {}", ch, flags, ToString(p)));
        }));
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return texts.size() + frames.size();
  };
  struct Joiner {
    RelayConn& r;
    std::thread& t;
    ~Joiner() {
      r.Close();
      if (t.joinable()) t.join();
    }
  } joiner{*relay, loop};

  viewer->SendPlain(R"({"t":"auth"})");
  viewer->conn->SendBinary(std::string(40, 'x'));  // before keying: dropped
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return count() == 1; }));
  Key();
  const std::string first = viewer->Send(kRelayCtrl, 0, R"({"t":"keyframe"})");
  viewer->SendPlain(R"({"t":"auth"})");           // plain after keying: dropped
  viewer->conn->SendBinary(first);                 // replayed: dropped
  viewer->conn->SendBinary(std::string(27, '\0'));  // short: dropped quietly
  viewer->conn->SendBinary(std::string(28, '\0'));  // does not open: logged
  const std::string earlier = viewer->Seal(kRelayInput, 0, "e");
  const std::string later = viewer->Seal(kRelayFile, 1, "abc");
  viewer->conn->SendBinary(later);
  viewer->conn->SendBinary(earlier);  // reordered: dropped
  viewer->Send(kRelayInput, 0, "last");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return count() == 4; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"t":"auth"})"}));
    EXPECT_EQ(frames, (std::vector<std::string>{R"(1 0 {"t":"keyframe"})", "4 1 abc", "3 0 last"}));
  }
  EXPECT_EQ(log.Count("relay: decrypt failed"), 1);

  viewer->conn->SendBinary(std::string(kRelayMaxMessage + 1, 'x'));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  Status st = f.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("8388608"), std::string::npos) << st.error().text();
  EXPECT_EQ(count(), 4u);
}

TEST_F(RelayConnTest, WaitReadyGivesUpAfterItsTime) {
  viewer->SendPlain("not yet");
  EXPECT_FALSE(relay->WaitReady(200ms));
}

// ---- the relay session, end to end ----

// A small encoder: a key frame when asked and at first.
class KeyEncoder final : public encoder::Encoder {
 public:
  KeyEncoder(int w, int h) : size_{w & ~1, h & ~1} {}
  bool AcceptsBGRA() const override { return false; }
  void Close() override {}
  Result<encoder::Encoded> Encode(ByteView, ByteView, ByteView, int) override {
    const bool key = force_.exchange(false);
    return encoder::Encoded{Bytes{0, 0, 0, 1, key ? uint8_t{0x65} : uint8_t{0x41}}, key};
  }
  Result<encoder::Encoded> EncodeBGRA(ByteView, int, int) override { return Fail("no BGRA"); }
  void ForceKeyFrame() override { force_ = true; }
  std::string Name() const override { return "test"; }
  void SetBitrate(int) override {}
  void SetFPS(float) override {}
  encoder::Dim Size() const override { return size_; }

 private:
  encoder::Dim size_;
  std::atomic<bool> force_{false};
};

struct RelaySessionTest : ::testing::Test {
  void Start(Options extra = {}, std::chrono::milliseconds ready_wait = 60s) {
    auto r = RelayConn::Dial(server.http_base(), "sid1", "tok");
    ASSERT_TRUE(r) << r.error().text();
    relay = *r;
    viewer = std::make_unique<TestRelayViewer>(server.WaitConn());
    ASSERT_TRUE(viewer->conn);
    Options opt = std::move(extra);
    opt.Name = "desk";
    opt.Platform = "windows";
    opt.Version = "0.3.16";
    opt.Quality = {30, 1, 60, 0};
    opt.Limiter = std::make_shared<AuthLimiter>();
    opt.Keys = [this] { return Keys{auto_key, auto_salt, {}, Bytes(16, 0)}; };
    opt.OnClosed = [this](const std::string&, bool authed) {
      std::lock_guard lock(mu);
      closed.push_back(authed);
    };
    opt.Services = platform;
    platform->new_encoder = [](int w, int h, int, float) -> Result<std::unique_ptr<encoder::Encoder>> {
      return std::unique_ptr<encoder::Encoder>(std::make_unique<KeyEncoder>(w, h));
    };
    auto s = Session::NewRelay("sid1", "viewer-7", relay, opt);
    ASSERT_TRUE(s) << s.error().text();
    session = *s;
    EXPECT_EQ(session->TransportName(), "relay");
    EXPECT_TRUE(session->Relay());
    session->RelayReadyWait = ready_wait;
    runner = std::thread([this] { session->RunRelay(); ran = true; });
  }
  void TearDown() override {
    if (session) session->Close();
    if (runner.joinable()) runner.join();
  }

  // The plain challenge after the relay's ready notice.
  Json Pair() {
    viewer->SendPlain(R"({"type":"relay_ready","sid":"sid1"})");
    auto m = viewer->Next();
    EXPECT_TRUE(m && !m->sealed);
    return m ? Json::parse(m->payload) : Json();
  }
  std::string Mac(const Json& challenge, const std::string& viewer_pub) {
    Bytes binding = *Base64Decode(challenge["nonce"].get<std::string>());
    binding.insert(binding.end(), viewer_pub.begin(), viewer_pub.end());
    const std::string host = challenge["host_pub"].get<std::string>();
    binding.insert(binding.end(), host.begin(), host.end());
    return Base64Encode(crypto::HmacSha256(auto_key, binding));
  }
  // Admits the viewer with the passcode; returns "auth_ok".
  Json Admit(const Json& challenge, bool h264) {
    viewer->SendPlain(OrderedJson{{"t", "auth"}, {"a", Mac(challenge, viewer->pub)}, {"pub", viewer->pub},
                                  {"h264", h264}, {"vname", "ann"}}
                          .dump());
    viewer->Derive(challenge["host_pub"], *Base64Decode(challenge["nonce"].get<std::string>()));
    auto ok = viewer->WaitCtrl("auth_ok");
    EXPECT_TRUE(ok);
    return ok ? *ok : Json();
  }
  // Waits for RunRelay to come back (the session closed and its threads joined).
  bool WaitRunEnded() { return orv::testing::WaitUntil([&] { return ran.load(); }, 15s); }

  WsTestServer server;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  Bytes auto_key = crypto::RandomBytes(32), auto_salt = crypto::RandomBytes(16);
  std::shared_ptr<RelayConn> relay;
  std::unique_ptr<TestRelayViewer> viewer;
  std::shared_ptr<Session> session;
  std::thread runner;
  std::atomic<bool> ran{false};
  std::mutex mu;
  std::vector<bool> closed;
};

TEST_F(RelaySessionTest, AViewerIsAdmittedAndServedJpegInputAndFilesUntilTheRelayCloses) {
  orv::testing::TempDir dir;
  Options o;
  o.Files = std::make_shared<files::Service>(
      files::ServiceOptions{dir.path(), [] { return std::vector<std::string>{"/"}; }, {}});
  Start(o);
  Json ch = Pair();
  EXPECT_EQ(ch["t"], "challenge");
  EXPECT_EQ(ch["transport"], "relay");
  EXPECT_EQ(ch["host_pub"], relay->PublicKey());
  EXPECT_FALSE(ch.contains("host_fp"));

  // Without its relay key the viewer is told to try again, in plain text,
  // and nothing is counted.
  viewer->SendPlain(OrderedJson{{"t", "auth"}, {"a", Mac(ch, "")}}.dump());
  auto fail = viewer->Next();
  ASSERT_TRUE(fail && !fail->sealed);
  EXPECT_EQ(Json::parse(fail->payload), (Json{{"t", "auth_fail"}, {"remaining", 5}}));
  // Only answers to the challenge count in plain text.
  viewer->SendPlain(R"({"t":"bye"})");

  Json ok = Admit(ch, false);
  EXPECT_EQ(ok["video"], "jpeg");
  EXPECT_EQ(ok["audio"], "none");
  EXPECT_TRUE(relay->Keyed());
  EXPECT_TRUE(session->Authed());
  ASSERT_FALSE(viewer->counters.empty());
  EXPECT_EQ(viewer->counters[0], 0u);

  // JPEG chunks on channel 2, statistics naming the relay on channel 1.
  auto video = viewer->WaitFor([](const auto& m) { return m.sealed && m.channel == kRelayVideo; });
  ASSERT_TRUE(video);
  EXPECT_EQ(video->flags, kRelayBinary);
  ASSERT_GE(video->payload.size(), 14u);
  EXPECT_EQ(video->payload[0], 1);
  auto stats = viewer->WaitCtrl("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["relay"], true);
  EXPECT_EQ((*stats)["codec"], "jpeg");

  // Input reaches the injector once: a replayed frame is not applied again.
  const std::string mm = viewer->Send(kRelayInput, 0, R"({"t":"mm","x":1,"y":2})");
  ASSERT_TRUE(platform->injector->WaitEvents(1));
  viewer->conn->SendBinary(mm);
  viewer->Send(kRelayInput, 0, R"({"t":"mm","x":3,"y":4})");
  ASSERT_TRUE(platform->injector->WaitEvents(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(platform->injector->Events().size(), 2u);

  // Files: served on channel 4 only while the right holds.
  auto file_reply = [&] {
    return viewer->WaitFor([](const auto& m) { return m.sealed && m.channel == kRelayFile; }, 1500ms);
  };
  session->SetPerm(Perm{true, true, false});
  viewer->Send(kRelayFile, 0, R"({"t":"ls"})");
  EXPECT_FALSE(file_reply());
  session->SetPerm(Perm{true, true, true});
  viewer->Send(kRelayFile, 0, R"({"t":"ls"})");
  auto ls = file_reply();
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->flags, 0);
  EXPECT_EQ(Json::parse(ls->payload)["t"], "ls");

  // The audio sink writes the frame length and the packet on channel 5.
  auto sink = session->AudioOut();
  ASSERT_TRUE(sink);
  const Bytes packet{0xAA, 0xBB};
  sink(packet, 20);
  auto sound = viewer->WaitFor([](const auto& m) { return m.sealed && m.channel == kRelayAudio; });
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->payload, std::string("\x14\xAA\xBB"));

  // Every host frame counted up by one.
  for (size_t i = 0; i < viewer->counters.size(); ++i) ASSERT_EQ(viewer->counters[i], i);

  // The relay goes away: the session closes and every thread is joined.
  viewer->conn->Drop();
  ASSERT_TRUE(WaitRunEnded());
  EXPECT_TRUE(session->Closed());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(closed, (std::vector<bool>{true}));
  }
  runner.join();
  EXPECT_EQ(session.use_count(), 1);
}

TEST_F(RelaySessionTest, H264FramesCarryTheRelayHeaderAndKeyFramesComeOnRequest) {
  Start();
  Json ok = Admit(Pair(), true);
  EXPECT_EQ(ok["video"], "h264");
  auto is_video = [](const auto& m) { return m.sealed && m.channel == kRelayVideo; };
  auto first = viewer->WaitFor(is_video);
  ASSERT_TRUE(first);
  const std::string& p = first->payload;
  ASSERT_EQ(p.size(), 12u + 5u);
  auto u16 = [&](size_t i) { return (uint8_t(p[i]) << 8) | uint8_t(p[i + 1]); };
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(uint8_t(p[1]) << 24 | uint8_t(p[2]) << 16 | u16(3), 1);  // first frame of the period
  EXPECT_EQ(p[5], 1);  // a new encoder starts with a key frame
  EXPECT_EQ(u16(6), 1000 / 30);
  EXPECT_EQ(u16(8), 64);
  EXPECT_EQ(u16(10), 48);
  EXPECT_EQ(p.substr(12), std::string("\0\0\0\1\x65", 5));

  // The fake screen changes every time: frames keep coming, as deltas,
  // until the viewer asks for a key frame.
  auto delta = viewer->WaitFor([&](const auto& m) { return is_video(m) && m.payload[5] == 0; });
  ASSERT_TRUE(delta);
  viewer->Send(kRelayCtrl, 0, R"({"t":"keyframe"})");
  auto key = viewer->WaitFor([&](const auto& m) { return is_video(m) && m.payload[5] == 1; });
  ASSERT_TRUE(key);
}

TEST_F(RelaySessionTest, AFailedKeyExchangeClosesTheSession) {
  orv::testing::LogCapture log;
  Start();
  Json ch = Pair();
  // A valid proof over a "key" that is no point of the curve.
  const std::string bogus = Base64Encode(Bytes(65, 4));
  viewer->SendPlain(OrderedJson{{"t", "auth"}, {"a", Mac(ch, bogus)}, {"pub", bogus}}.dump());
  ASSERT_TRUE(WaitRunEnded());
  EXPECT_TRUE(log.Has("relay key exchange: "));
  EXPECT_FALSE(session->Authed());
  EXPECT_TRUE(viewer->conn->WaitGone());
}

TEST_F(RelaySessionTest, AViewerThatNeverJoinsEndsTheSession) {
  orv::testing::LogCapture log;
  Start({}, 300ms);
  ASSERT_TRUE(WaitRunEnded());
  EXPECT_TRUE(session->Closed());
  EXPECT_TRUE(log.Has("[sid1] relay: peer did not arrive: "));
}

}  // namespace
}  // namespace orv::session
