#include "internal/session/session.h"
#include "internal/session/clipboard.h"
#include "internal/session/fake_platform.h"
#include "internal/session/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/encoder/encoder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace orv::session {
namespace {

using namespace std::chrono_literals;

const std::string kRemoteSdp =
    "v=0\r\na=fingerprint:sha-256 aa:bb:cc\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
const std::string kLocalSdp = "v=0\r\na=fingerprint:sha-256 11:22:33\r\n";

class FakeChannel : public webrtc::DataChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  const std::string& Label() const override { return label_; }
  bool IsOpen() const override { return true; }
  uint64_t BufferedAmount() override {
    ++polls;
    return buffered;
  }
  Status Send(ByteView data) override {
    std::lock_guard lock(mu);
    binary.emplace_back(data.begin(), data.end());
    cv.notify_all();
    return {};
  }
  std::vector<Bytes> Binary() {
    std::lock_guard lock(mu);
    return binary;
  }
  Status SendText(std::string_view text) override {
    std::lock_guard lock(mu);
    sent.emplace_back(text);
    cv.notify_all();
    return {};
  }
  void OnOpen(std::function<void()> f) override { on_open = std::move(f); }
  void OnMessage(std::function<void(const webrtc::DataChannelMessage&)> f) override { on_message = std::move(f); }
  void OnClose(std::function<void()>) override {}
  void Close() override {}

  void Deliver(const std::string& text, bool is_string = true) {
    on_message(webrtc::DataChannelMessage{is_string, ToBytes(text)});
  }
  std::vector<Json> Messages() {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& s : sent) out.push_back(Json::parse(s));
    return out;
  }
  Json Last() { return Messages().back(); }
  // Waits until a message of type t was sent.
  std::optional<Json> WaitFor(const std::string& t, std::chrono::milliseconds max = 3s) {
    std::unique_lock lock(mu);
    std::optional<Json> found;
    cv.wait_for(lock, max, [&] {
      for (const auto& s : sent) {
        auto j = Json::parse(s);
        if (j["t"] == t) found = j;
      }
      return found.has_value();
    });
    return found;
  }

  std::function<void()> on_open;
  std::function<void(const webrtc::DataChannelMessage&)> on_message;
  std::atomic<uint64_t> buffered{0};  // what BufferedAmount reports
  std::atomic<int> polls{0};          // BufferedAmount calls
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  std::vector<Bytes> binary;

 private:
  std::string label_;
};

class FakeSender : public webrtc::RTPSender {
 public:
  std::shared_ptr<webrtc::TrackLocalStaticSample> Track() const override { return nullptr; }
  Result<std::vector<webrtc::RTCPPacket>> ReadRTCP() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || pending > 0; });
    if (closed) return Fail("closed");
    pending = 0;
    return std::vector<webrtc::RTCPPacket>{{webrtc::RTCPType::PictureLossIndication}};
  }
  void Pli() {
    std::lock_guard lock(mu);
    ++pending;
    cv.notify_all();
  }
  void Shut() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
  bool closed = false;
};

class FakePC : public webrtc::PeerConnection {
 public:
  Status SetRemoteDescription(std::string_view sdp) override {
    if (sdp.empty()) return Fail("empty offer");
    remote = sdp;
    return {};
  }
  Result<std::shared_ptr<webrtc::RTPSender>> AddTrack(const webrtc::RTPCodecCapability& codec, std::string_view,
                                                      std::string_view stream) override {
    tracks.push_back(codec.MimeType + "/" + std::string(stream));
    auto s = std::make_shared<FakeSender>();
    senders.push_back(s);
    return std::shared_ptr<webrtc::RTPSender>(s);
  }
  Result<std::string> CreateAnswer() override { return kLocalSdp; }
  Status SetLocalDescription(std::string_view sdp) override {
    local = sdp;
    return {};
  }
  void ReleaseCandidates() override { ++releases; }
  std::string LocalDescription() override { return local; }
  std::string RemoteDescription() override { return remote; }
  Status AddICECandidate(const webrtc::ICECandidateInit& c) override {
    candidates.push_back(c.Candidate);
    return {};
  }
  webrtc::PeerConnectionState ConnectionState() override { return webrtc::PeerConnectionState::Connected; }
  std::optional<webrtc::CandidatePair> SelectedCandidatePair() override { return pair; }
  void OnICECandidate(std::function<void(const webrtc::ICECandidateInit&)> f) override { on_ice = std::move(f); }
  void OnConnectionStateChange(std::function<void(webrtc::PeerConnectionState)> f) override {
    on_state = std::move(f);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> f) override { on_dc = std::move(f); }
  void Close() override {
    ++closes;
    for (auto& s : senders) s->Shut();
  }

  std::shared_ptr<FakeChannel> Open(const std::string& label) {
    auto dc = std::make_shared<FakeChannel>(label);
    on_dc(dc);
    if (dc->on_open) dc->on_open();
    return dc;
  }

  std::string remote, local;
  std::vector<std::string> tracks, candidates;
  std::vector<std::shared_ptr<FakeSender>> senders;
  std::optional<webrtc::CandidatePair> pair;
  std::function<void(const webrtc::ICECandidateInit&)> on_ice;
  std::function<void(webrtc::PeerConnectionState)> on_state;
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> on_dc;
  std::atomic<int> closes{0};
  std::atomic<int> releases{0};
};

class FakeSignaler : public Signaler {
 public:
  void Send(const std::string& to, const std::string& type, const std::string& sid,
            const OrderedJson& payload) override {
    std::lock_guard lock(mu);
    sent.push_back({to, type, sid, DumpCompact(payload)});
  }
  struct Msg {
    std::string to, type, sid, payload;
  };
  std::mutex mu;
  std::vector<Msg> sent;
};

// A session on fake transport, plus the passcode key a viewer would derive.
struct Harness {
  // desktop: another harness's platform, for two viewers of one desktop.
  Harness(std::shared_ptr<AuthLimiter> limiter = std::make_shared<AuthLimiter>(), Options extra = {},
          std::shared_ptr<FakePlatform> desktop = nullptr)
      : platform(desktop ? std::move(desktop) : std::make_shared<FakePlatform>()) {
    auto_key = crypto::RandomBytes(32);
    auto_salt = crypto::RandomBytes(16);
    Options opt = std::move(extra);
    opt.Name = "desk";
    opt.Platform = "windows";
    opt.Version = "0.3.16";
    opt.Quality = {15, 1, 60, 0};
    opt.ViewerIP = "203.0.113.9";
    opt.Limiter = std::move(limiter);
    opt.Keys = [this] { return Keys{auto_key, auto_salt, {}, Bytes(16, 0)}; };
    opt.OnClosed = [this](const std::string& sid, bool authed) {
      std::lock_guard lock(mu);
      closed_calls.push_back({sid, authed});
      cv.notify_all();
    };
    opt.OnAuthed = [this](const std::string&, const std::string&) { ++authed_calls; };
    opt.NewPeerConnection = [this](const webrtc::Configuration&) -> Result<std::shared_ptr<webrtc::PeerConnection>> {
      return std::shared_ptr<webrtc::PeerConnection>(pc);
    };
    opt.Services = platform;
    sig = std::make_shared<FakeSignaler>();
    auto s = Session::New("sid1", "viewer-7", sig, opt);
    EXPECT_TRUE(s) << s.error().text();
    session = *s;
  }
  ~Harness() {
    if (session) {
      session->Close();
      session->WaitStopped();
      // Delayed closes and stills hold the session for a moment; the fake
      // backend must outlive them.
      orv::testing::WaitUntil([&] { return session.use_count() == 1; });
    }
  }

  // Negotiates, opens "ctrl" and returns the challenge.
  Json Start() {
    EXPECT_TRUE(session->HandleOffer(kRemoteSdp));
    ctrl = pc->Open("ctrl");
    return ctrl->Last();
  }
  std::string Mac(const Bytes& key, const Json& challenge) {
    Bytes nonce = *Base64Decode(challenge["nonce"].get<std::string>());
    return Base64Encode(crypto::HmacSha256(key, BindingText(nonce, "AABBCC", "112233")));
  }
  bool WaitClosed(std::chrono::milliseconds max = 3s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, max, [&] { return !closed_calls.empty(); });
  }

  // Admits the viewer with the right passcode.
  void Admit(const Json& challenge) {
    ctrl->Deliver(OrderedJson{{"t", "auth"}, {"a", Mac(auto_key, challenge)}}.dump());
    ASSERT_TRUE(ctrl->WaitFor("auth_ok"));
  }

  Bytes auto_key, auto_salt;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<RecordingInjector> injector = platform->injector;
  FakeScreen& backend = platform->screen;
  std::shared_ptr<FakePC> pc = std::make_shared<FakePC>();
  std::shared_ptr<FakeSignaler> sig;
  std::shared_ptr<Session> session;
  std::shared_ptr<FakeChannel> ctrl;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> closed_calls;
  std::atomic<int> authed_calls{0};
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTest([this](std::string_view l) {
      std::lock_guard lock(log_mu);
      logs.emplace_back(l);
    });
  }
  void TearDown() override { log::SetSinkForTest({}); }
  bool Logged(std::string_view needle) {
    std::lock_guard lock(log_mu);
    for (const auto& l : logs)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::mutex log_mu;
  std::vector<std::string> logs;
};

// The local user's approval, with a short wait for the answer.
struct AskHarness {
  explicit AskHarness(bool allow_ask = true) {
    Options o;
    o.AllowAsk = allow_ask;
    o.Asks = asks;
    o.AskTimeout = 200ms;
    o.OnAsk = [this](const std::string& sid, const std::string& name, const std::string& ip) {
      std::lock_guard lock(mu);
      questions.push_back(sid + "|" + name + "|" + ip);
    };
    h = std::make_unique<Harness>(std::make_shared<AuthLimiter>(), o);
    challenge = h->Start();
  }
  size_t Questions() {
    std::lock_guard lock(mu);
    return questions.size();
  }
  void Ask(const std::string& vname = "Bob") {
    h->ctrl->Deliver(OrderedJson{{"t", "ask"}, {"vname", vname}}.dump());
  }
  std::shared_ptr<AskTable> asks = std::make_shared<AskTable>();
  std::mutex mu;
  std::vector<std::string> questions;
  std::unique_ptr<Harness> h;
  Json challenge;
};

TEST_F(SessionTest, ApprovalAdmitsOrRefusesTheViewer) {
  {
    AskHarness a;
    a.Ask();
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return a.asks->PendingAsks().size() == 1; }));
    EXPECT_EQ(a.asks->PendingAsks()[0].Name, "Bob");
    EXPECT_EQ(a.asks->PendingAsks()[0].IP, "203.0.113.9");
    EXPECT_EQ(a.questions, std::vector<std::string>{"sid1|Bob|203.0.113.9"});
    EXPECT_TRUE(Logged("[sid1] Bob が接続を求めています"));
    // A repeated ask while one waits is no second question.
    a.Ask("Bob again");
    EXPECT_TRUE(a.asks->AnswerAsk("sid1", true));
    auto ok = a.h->ctrl->WaitFor("auth_ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["peers"][0]["name"], "Bob");
    EXPECT_EQ(a.Questions(), 1u);
    EXPECT_TRUE(a.asks->PendingAsks().empty());
    EXPECT_TRUE(Logged("[sid1] 接続の求め: 許可"));
  }
  {
    AskHarness a;
    a.Ask();
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return a.Questions() == 1; }));
    EXPECT_TRUE(a.asks->AnswerAsk("sid1", false));
    auto denied = a.h->ctrl->WaitFor("denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(*denied, (Json{{"t", "denied"}, {"why", "相手に断られました"}, {"timeout", false}}));
    EXPECT_FALSE(a.h->session->Authed());
    // The session stays open: the viewer may ask again, and this time a
    // second question is put.
    a.Ask();
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return a.Questions() == 2; }));
  }
}

TEST_F(SessionTest, ApprovalTimeOutsAndRefusals) {
  {
    AskHarness a;
    a.Ask();
    auto denied = a.h->ctrl->WaitFor("denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(*denied, (Json{{"t", "denied"}, {"why", "相手から返事がありません"}, {"timeout", true}}));
    EXPECT_TRUE(a.asks->PendingAsks().empty());
    EXPECT_FALSE(a.asks->AnswerAsk("sid1", true)) << "an answer after the time-out";
  }
  {
    AskHarness a(/*allow_ask=*/false);
    a.Ask();
    auto denied = a.h->ctrl->WaitFor("denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(*denied, (Json{{"t", "denied"}, {"why", "この端末は許可による接続を受け付けていません"}}));
    EXPECT_EQ(a.Questions(), 0u);
    EXPECT_TRUE(a.asks->PendingAsks().empty());
  }
}

TEST_F(SessionTest, ApprovalIsWithdrawnByAPasscodeOrTheClose) {
  {
    AskHarness a;
    a.Ask();
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return a.Questions() == 1; }));
    a.h->Admit(a.challenge);
    EXPECT_TRUE(a.asks->PendingAsks().empty());
    EXPECT_FALSE(a.asks->AnswerAsk("sid1", false));
    EXPECT_FALSE(a.h->ctrl->WaitFor("denied", 300ms)) << "no refusal after the passcode admitted it";
    EXPECT_EQ(a.h->authed_calls, 1);
  }
  {
    AskHarness a;
    a.Ask();
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return a.Questions() == 1; }));
    a.h->session->Close();
    a.h->session->WaitStopped();
    EXPECT_TRUE(a.asks->PendingAsks().empty());
    EXPECT_TRUE(Logged("[sid1] 返事を待っている間に切れました"));
    EXPECT_FALSE(a.h->ctrl->WaitFor("denied", 50ms));
  }
}

TEST_F(SessionTest, OfferAddsTracksByModeAndAnswers) {
  struct Case {
    VideoMode video_mode;
    bool audio;
    std::string offer;
    std::vector<std::string> tracks;
  } cases[] = {
      {VideoMode::H264, true, kRemoteSdp, {"video/H264/orv-remote", "audio/opus/orv-remote"}},
      {VideoMode::Jpeg, true, kRemoteSdp, {"audio/opus/orv-remote"}},
      {VideoMode::H264, false, kRemoteSdp, {"video/H264/orv-remote"}},
      {VideoMode::H264, true, "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", {}},
  };
  for (const auto& c : cases) {
    Options o;
    o.Video = c.video_mode;
    o.Audio = c.audio;
    Harness h(std::make_shared<AuthLimiter>(), o);
    ASSERT_TRUE(h.session->HandleOffer(c.offer));
    EXPECT_EQ(h.pc->tracks, c.tracks) << VideoModeName(c.video_mode) << " audio=" << c.audio;
    EXPECT_EQ(h.session->Video() == VideoMode::H264, !c.tracks.empty() && c.tracks[0].starts_with("video"));
    ASSERT_EQ(h.sig->sent.size(), 1u);
    EXPECT_EQ(h.sig->sent[0].type, "answer");
    EXPECT_EQ(h.sig->sent[0].to, "viewer-7");
    EXPECT_EQ(h.sig->sent[0].sid, "sid1");
    EXPECT_EQ(Json::parse(h.sig->sent[0].payload)["sdp"], kLocalSdp);
    EXPECT_EQ(h.pc->releases, 1);
  }
}

TEST_F(SessionTest, PasscodeProofAdmitsWithAuthOk) {
  Harness h;
  Json ch = h.Start();
  EXPECT_EQ(ch["t"], "challenge");
  EXPECT_EQ(ch["iters"], 100000);
  EXPECT_EQ(ch["host_fp"], "112233");
  EXPECT_EQ(ch["transport"], "webrtc");
  EXPECT_EQ(ch["auto_salt"], Base64Encode(h.auto_salt));
  EXPECT_EQ(ch["fixed_salt"], Base64Encode(Bytes(16, 0)));
  EXPECT_EQ(Base64Decode(ch["nonce"].get<std::string>())->size(), 32u);

  // Before admission only "auth" and "ask" count.
  h.ctrl->Deliver(R"({"t":"quality","fps":5})");
  EXPECT_EQ(h.session->CurrentQuality().FPS, 15);

  h.ctrl->Deliver(OrderedJson{{"t", "auth"}, {"a", h.Mac(h.auto_key, ch)}, {"vname", "Alice"}}.dump());
  auto ok = h.ctrl->WaitFor("auth_ok");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(h.session->Authed());
  EXPECT_EQ(h.authed_calls, 1);
  for (const char* k : {"name", "platform", "layout", "layout_name", "version", "monitors", "quality", "video",
                        "audio", "audio_cfg", "viewers", "peers", "perm"})
    EXPECT_TRUE(ok->contains(k)) << k;
  EXPECT_EQ((*ok)["video"], "h264");
  EXPECT_EQ((*ok)["quality"]["kbps"], 6000);  // filled in at creation
  EXPECT_EQ((*ok)["monitors"][0]["primary"], true);
  EXPECT_EQ((*ok)["peers"][0]["name"], "Alice");
  EXPECT_EQ((*ok)["perm"], (Json{{"input", true}, {"clip", true}, {"files", true}}));
  EXPECT_TRUE(Logged("[sid1] authenticated viewer viewer-7 (video=h264)"));

  h.ctrl->Deliver(R"({"t":"quality","fps":0,"kbps":100,"scale":1,"q":100})");
  EXPECT_EQ(h.session->CurrentQuality(), (Quality{15, 1, 100, 6000}));
  h.ctrl->Deliver(R"({"t":"quality","fps":61,"scale":1.01,"kbps":50000})");
  EXPECT_EQ(h.session->CurrentQuality(), (Quality{15, 1, 100, 50000}));

  h.session->Close();
  ASSERT_TRUE(h.WaitClosed());
  EXPECT_EQ(h.closed_calls[0], (std::pair<std::string, bool>{"sid1", true}));
}

TEST_F(SessionTest, WrongProofIsCountedRepliedAndClosesLater) {
  auto limiter = std::make_shared<AuthLimiter>();
  Harness h(limiter);
  Json ch = h.Start();
  h.ctrl->Deliver(OrderedJson{{"t", "auth"},
                              {"a", h.Mac(crypto::RandomBytes(32), ch)},
                              {"vname", "Mallory"},
                              {"vinfo", {{"os", "Linux"}}},
                              {"vicon", "data:text/html,<b>"}}
                      .dump());
  auto fail = h.ctrl->WaitFor("auth_fail");
  ASSERT_TRUE(fail);
  EXPECT_EQ((*fail)["remaining"], 4);
  EXPECT_FALSE(h.session->Authed());
  ASSERT_TRUE(h.WaitClosed());
  EXPECT_EQ(h.closed_calls[0].second, false);
  // What the viewer said about itself is kept; an icon that is no image is not.
  auto [info, icon] = h.session->ViewerDetail();
  EXPECT_EQ(info.OS, "Linux");
  EXPECT_EQ(icon, "");
  EXPECT_EQ(h.session->ViewerName(), "Mallory");
  EXPECT_TRUE(Logged("[sid1] auth failed from viewer-7 (remaining 4)"));
}

TEST_F(SessionTest, ManyViewersGuessingAtOnceGetFiveTriesInAll) {
  auto limiter = std::make_shared<AuthLimiter>();
  constexpr int kViewers = 12;
  std::vector<std::unique_ptr<Harness>> hs;
  std::vector<Json> challenges;
  for (int i = 0; i < kViewers; ++i) {
    hs.push_back(std::make_unique<Harness>(limiter));
    challenges.push_back(hs.back()->Start());
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kViewers; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      hs[i]->ctrl->Deliver(OrderedJson{{"t", "auth"}, {"a", hs[i]->Mac(crypto::RandomBytes(32), challenges[i])}}.dump());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int fails = 0, locked = 0;
  std::vector<int> remaining;
  for (auto& h : hs) {
    for (const auto& m : h->ctrl->Messages()) {
      if (m["t"] == "auth_fail") {
        ++fails;
        remaining.push_back(m["remaining"]);
      }
      if (m["t"] == "locked") ++locked;
    }
  }
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(fails, 4);
  EXPECT_EQ(remaining, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(locked, kViewers - 4);

  // A viewer who knows the passcode is kept out too until the time has passed.
  Harness late(limiter);
  late.Start();
  auto lock = late.ctrl->Last();
  EXPECT_EQ(lock["t"], "locked");
  EXPECT_GE(lock["retry_sec"].get<int>(), 599);
  EXPECT_FALSE(late.session->Authed());
}

TEST_F(SessionTest, AdmissionHappensOnceWhenTwoPathsRace) {
  Harness h;
  h.Start();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (h.session->Admit()) ++admitted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(h.authed_calls, 1);
  int oks = 0;
  for (const auto& m : h.ctrl->Messages()) oks += m["t"] == "auth_ok";
  EXPECT_EQ(oks, 1);
}

TEST_F(SessionTest, ClosedSessionIsNotAdmitted) {
  Harness h;
  h.Start();
  h.session->Close();
  EXPECT_FALSE(h.session->Admit());
  EXPECT_FALSE(h.session->Authed());
  EXPECT_TRUE(Logged("[sid1] もう切れているので通しません"));
}

TEST_F(SessionTest, ControllerKeyAdmitsUnderItsLabel) {
  auto kp = crypto::Ed25519Generate();
  Options o;
  o.Controllers = [&] { return std::vector<Controller>{{"", kp.public_key}}; };
  Harness h(std::make_shared<AuthLimiter>(), o);
  Json ch = h.Start();
  Bytes nonce = *Base64Decode(ch["nonce"].get<std::string>());
  auto sig = *crypto::Ed25519Sign(kp.private_key, BindingText(nonce, "AABBCC", "112233"));
  h.ctrl->Deliver(
      OrderedJson{{"t", "auth"}, {"key", Base64Encode(kp.public_key)}, {"sig", Base64Encode(sig)}}.dump());
  ASSERT_TRUE(h.ctrl->WaitFor("auth_ok"));
  EXPECT_EQ(h.session->ViewerName(), "コントローラー");
  EXPECT_TRUE(Logged("[sid1] controller key accepted (コントローラー)"));
}

TEST_F(SessionTest, CloseRunsOnceAndPeerLossCloses) {
  Harness h;
  h.Start();
  h.pc->on_state(webrtc::PeerConnectionState::Disconnected);
  ASSERT_TRUE(h.WaitClosed());
  h.session->Close();
  h.session->Close();
  h.session->WaitStopped();  // the close from the peer loss has run
  EXPECT_EQ(h.closed_calls.size(), 1u);
  EXPECT_EQ(h.pc->closes, 1);
  EXPECT_TRUE(h.session->Closed());
}

TEST_F(SessionTest, IceCandidatesBothWays) {
  Harness h;
  h.session->AddICE(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0"})");
  h.session->AddICE(R"({"candidate":""})");
  h.session->AddICE("not json");
  EXPECT_EQ(h.pc->candidates, (std::vector<std::string>{"candidate:1 1 udp 1 127.0.0.1 5000 typ host"}));

  h.pc->on_ice(webrtc::ICECandidateInit{"candidate:2 1 udp 5 10.1.1.1 9 typ host", "0", 0, "uf"});
  ASSERT_EQ(h.sig->sent.size(), 1u);
  EXPECT_EQ(h.sig->sent[0].type, "ice");
  auto p = Json::parse(h.sig->sent[0].payload);
  EXPECT_EQ(p["candidate"], "candidate:2 1 udp 5 10.1.1.1 9 typ host");
  EXPECT_EQ(p["sdpMid"], "0");
}

TEST_F(SessionTest, ViewerAddressAndRelayDetection) {
  Harness h;
  EXPECT_EQ(h.session->ViewerAddr(), "203.0.113.9");
  EXPECT_FALSE(h.session->Relay());
  h.pc->pair = webrtc::CandidatePair{{webrtc::CandidateType::Host, "127.0.0.1", 1},
                                     {webrtc::CandidateType::Host, "127.0.0.2", 2}};
  EXPECT_EQ(h.session->ViewerAddr(), "127.0.0.2");
  h.pc->pair->Remote.Type = webrtc::CandidateType::Relay;
  EXPECT_EQ(h.session->ViewerAddr(), "203.0.113.9");
  EXPECT_TRUE(h.session->Relay());
}

TEST_F(SessionTest, PermissionsAndPeers) {
  Harness h;
  h.Start();
  h.session->SendPeers({{"x", "y", 1, false, true}});  // not admitted: nothing
  EXPECT_FALSE(h.ctrl->WaitFor("peers", 50ms));
  h.session->SetPerm({false, true, false});
  auto perm = h.ctrl->WaitFor("perm");
  ASSERT_TRUE(perm);
  EXPECT_EQ(*perm, (Json{{"t", "perm"}, {"input", false}, {"clip", true}, {"files", false}}));
  EXPECT_FALSE(h.session->Allowed(kPermInput));
  EXPECT_TRUE(h.session->Allowed(kPermClip));
  EXPECT_EQ(h.session->Peers()[0].Input, false);
}

TEST_F(SessionTest, WithdrawnInputRightReachesEventsAlreadyQueued) {
  Harness h;
  Json ch = h.Start();
  auto input = h.pc->Open("input");
  h.Admit(ch);
  h.injector->BlockText();
  input->Deliver(R"({"t":"kd","code":"KeyA"})");
  input->Deliver(R"({"t":"text","s":"slow"})");
  ASSERT_TRUE(h.injector->WaitInText());
  // Queued behind the text being typed when the right goes.
  input->Deliver(R"({"t":"mm","x":5,"y":5})");
  input->Deliver(R"({"t":"text","s":"late"})");
  std::thread withdraw([&] { h.session->SetPerm({false, true, true}); });
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return !h.session->Allowed(kPermInput); }));
  h.injector->UnblockText();
  withdraw.join();
  // The text under way finishes; nothing queued behind it is applied, and
  // the key the viewer held goes up.
  EXPECT_EQ(h.injector->Events(), (std::vector<std::string>{"kd KeyA", "text slow", "ku KeyA"}));
  EXPECT_EQ(h.injector->Holders(), 0u);

  // With the right back, input is applied again.
  h.session->SetPerm({true, true, true});
  input->Deliver(R"({"t":"text","s":"again"})");
  ASSERT_TRUE(h.injector->WaitEvents(4));
  EXPECT_EQ(h.injector->Events().back(), "text again");
}

TEST_F(SessionTest, AdmittedJpegViewerGetsFramesCursorAndMappedInput) {
  Options o;
  o.Video = VideoMode::Jpeg;
  Harness h(std::make_shared<AuthLimiter>(), o);
  Json ch = h.Start();
  auto video = h.pc->Open("video");
  // Input before admission and before the first frame is dropped.
  auto input = h.pc->Open("input");
  input->Deliver(R"({"t":"mm","x":5,"y":5})");
  EXPECT_TRUE(h.injector->Events().empty());

  h.Admit(ch);
  // The first pass is forced, so a frame arrives even on an unchanged screen.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return !video->Binary().empty(); }));
  auto cursor = h.ctrl->WaitFor("cursor");
  ASSERT_TRUE(cursor);
  EXPECT_EQ((*cursor)["x"], 10);
  EXPECT_EQ((*cursor)["shape"], "arrow");
  EXPECT_TRUE(h.ctrl->WaitFor("stats", 3s));

  h.ctrl->Deliver(R"({"t":"quality","scale":0.5})");
  // Frames come at half size (the chunk header's width), and input is mapped
  // back through that geometry.
  auto half_width = [&] {
    auto chunks = video->Binary();
    return !chunks.empty() && (chunks.back()[9] << 8 | chunks.back()[10]) == 32;
  };
  ASSERT_TRUE(orv::testing::WaitUntil(half_width));
  input->Deliver(R"({"t":"mm","x":16,"y":12})");
  ASSERT_TRUE(h.injector->WaitEvents(1));
  auto events = h.injector->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "mm 32 24");

  // Withdrawn input is dropped; the next event after it is the first applied.
  h.session->SetPerm({false, true, true});
  input->Deliver(R"({"t":"mm","x":1,"y":1})");
  h.session->SetPerm({true, true, true});
  input->Deliver(R"({"t":"mm","x":2,"y":2})");
  ASSERT_TRUE(h.injector->WaitEvents(2));
  events = h.injector->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "mm 4 4");
}


// Timers that run only when a test says so.
struct FakeTimers {
  std::function<void(std::chrono::milliseconds, std::function<void()>)> Fn() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      std::lock_guard lock(mu);
      set.emplace_back(d, std::move(fn));
    };
  }
  // Runs the timers set for d so far; returns how many ran.
  int Fire(std::chrono::milliseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      for (auto it = set.begin(); it != set.end();) {
        if (it->first == d) {
          due.push_back(std::move(it->second));
          it = set.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : due) fn();
    return static_cast<int>(due.size());
  }
  std::mutex mu;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> set;
};

TEST_F(SessionTest, DeadlinesCloseSessionsThatNeverConnectOrNeverGetIn) {
  enum class Reach { Offered, Connected, Admitted };
  struct Case {
    Reach reach;
    bool closed;
    std::string log;
  } cases[] = {
      {Reach::Offered, true, "[sid1] not connected after 30s, closing"},
      {Reach::Connected, true, "[sid1] not admitted after 60s, closing"},
      {Reach::Admitted, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reach));
    {
      std::lock_guard lock(log_mu);
      logs.clear();
    }
    FakeTimers timers;
    Options o;
    o.After = timers.Fn();
    Harness h(std::make_shared<AuthLimiter>(), o);
    Json ch = h.Start();
    if (c.reach != Reach::Offered) {
      h.pc->on_state(webrtc::PeerConnectionState::Connected);
      h.pc->on_state(webrtc::PeerConnectionState::Connected);  // armed once only
    }
    if (c.reach == Reach::Admitted) h.Admit(ch);
    EXPECT_EQ(timers.Fire(30s), 1);
    EXPECT_EQ(timers.Fire(60s), c.reach == Reach::Offered ? 0 : 1);
    if (c.closed) {
      ASSERT_TRUE(h.WaitClosed());
      EXPECT_TRUE(Logged(c.log));
    } else {
      EXPECT_FALSE(h.session->Closed());
      EXPECT_FALSE(Logged("closing"));
    }
  }
}

TEST_F(SessionTest, ConnectDeadlineRunsOutOnItsOwn) {
  Options o;
  o.ConnectDeadline = 100ms;
  Harness h(std::make_shared<AuthLimiter>(), o);
  h.Start();
  ASSERT_TRUE(h.WaitClosed());
  EXPECT_TRUE(Logged("[sid1] not connected after 100ms, closing"));
  EXPECT_FALSE(h.closed_calls[0].second);
}

TEST_F(SessionTest, PendingSeatsAreBoundedAndGivenBackOnce) {
  PendingLimit limit(2);
  auto a = limit.TryTake(), b = limit.TryTake();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limit.TryTake());
  EXPECT_EQ(limit.Taken(), 2);
  {
    // Admission gives the seat back; the later close does not give it twice.
    FakeTimers timers;
    Options o;
    o.After = timers.Fn();
    o.Seat = std::exchange(a, nullptr);
    Harness h(std::make_shared<AuthLimiter>(), o);
    Json ch = h.Start();
    h.Admit(ch);
    EXPECT_EQ(limit.Taken(), 1);
    h.session->Close();
    EXPECT_EQ(limit.Taken(), 1);
  }
  {
    // A viewer that never got in gives it back when it goes.
    FakeTimers timers;
    Options o;
    o.After = timers.Fn();
    o.Seat = std::exchange(b, nullptr);
    Harness h(std::make_shared<AuthLimiter>(), o);
    h.Start();
    EXPECT_EQ(limit.Taken(), 1);
    h.session->Close();
    EXPECT_EQ(limit.Taken(), 0);
  }
  EXPECT_TRUE(limit.TryTake());  // a dropped seat goes back as well
  EXPECT_EQ(limit.Taken(), 0);
}

// An admitted viewer on JPEG with no video channel: nothing streams, so the
// only captures are the ones a test asks for. No deadline runs on its own.
struct QuietHarness {
  QuietHarness() : h(std::make_shared<AuthLimiter>(), opts(timers)) {
    Json ch = h.Start();
    h.Admit(ch);
  }
  static Options opts(FakeTimers& t) {
    Options o;
    o.Video = VideoMode::Jpeg;
    o.After = t.Fn();
    return o;
  }
  FakeTimers timers;
  Harness h;
};

TEST_F(SessionTest, StillsAskedForWhileOneIsTakenAreCoalesced) {
  QuietHarness q;
  Harness& h = q.h;
  h.backend.Hold();
  h.ctrl->Deliver(R"({"t":"still","x":0,"y":0,"w":0,"h":0})");
  ASSERT_TRUE(h.backend.WaitGrabs(1));
  for (int i = 0; i < 20; ++i) h.ctrl->Deliver(R"({"t":"still","x":0,"y":0,"w":0,"h":0})");
  h.backend.Release();
  // The one being taken, then the latest of those asked for meanwhile.
  auto infos = [&] {
    int n = 0;
    for (const auto& s : h.ctrl->sent) n += Json::parse(s)["t"] == "still_info";
    return n;
  };
  {
    std::unique_lock lock(h.ctrl->mu);
    ASSERT_TRUE(h.ctrl->cv.wait_for(lock, 5s, [&] { return infos() >= 2; }));
  }
  // The session's threads are the still taker alone: once they have ended,
  // every still that will ever be taken has been.
  h.session->Close();
  h.session->WaitStopped();
  {
    std::lock_guard lock(h.ctrl->mu);
    EXPECT_EQ(infos(), 2);
  }
  EXPECT_EQ(h.backend.Grabs(), 2);
}

TEST_F(SessionTest, StillRequestsAtTheEndsOfTheRangeAreTaken) {
  QuietHarness q;
  Harness& h = q.h;
  // Requests at the ends of the 64-bit range are taken without overflow.
  const std::string lo = std::to_string(INT64_MIN), hi = std::to_string(INT64_MAX);
  for (const auto& [x, w] : {std::pair{hi, hi}, std::pair{lo, lo}, std::pair{lo, hi}, std::pair{hi, lo}}) {
    h.ctrl->Deliver(fmt::format(R"({{"t":"still","x":{},"y":{},"w":{},"h":{}}})", x, x, w, w));
  }
  // The stills asked for are taken before the session's threads end.
  h.session->Close();
  h.session->WaitStopped();
}

TEST_F(SessionTest, TextIsCutAndTypedOffTheChannelThread) {
  QuietHarness q;
  Harness& h = q.h;
  auto input = h.pc->Open("input");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "あ";
  input->Deliver(Json{{"t", "text"}, {"s", text}}.dump());
  input->Deliver(R"({"t":"text","s":"héllo"})");
  ASSERT_TRUE(h.injector->WaitEvents(2));
  auto events = h.injector->Events();
  std::string cut;
  for (int i = 0; i < 4096; ++i) cut += "あ";
  EXPECT_EQ(events[0], "text " + cut);
  EXPECT_EQ(events[1], "text héllo");
  EXPECT_NE(h.injector->TextThread(), std::this_thread::get_id());
  EXPECT_TRUE(Logged("[sid1] text input of 5000 characters cut to 4096"));
}

TEST_F(SessionTest, KeysAndButtonsHeldDownAreReleasedWhenTheSessionEnds) {
  enum class End { Close, Bye, PeerLost };
  for (End end : {End::Close, End::Bye, End::PeerLost}) {
    SCOPED_TRACE(static_cast<int>(end));
    QuietHarness q;
    Harness& h = q.h;
    auto input = h.pc->Open("input");
    for (const char* ev : {R"({"t":"kd","code":"ShiftLeft"})", R"({"t":"kd","code":"KeyA"})",
                           R"({"t":"ku","code":"KeyA"})", R"({"t":"md","b":2,"x":5,"y":6})",
                           R"({"t":"kd","code":"ControlLeft"})", R"({"t":"md","b":0,"x":5,"y":6})",
                           R"({"t":"mu","b":0,"x":5,"y":6})"})
      input->Deliver(ev);
    ASSERT_TRUE(h.injector->WaitEvents(7));
    switch (end) {
      case End::Close: h.session->Close(); break;
      case End::Bye: h.ctrl->Deliver(R"({"t":"bye"})"); break;
      case End::PeerLost: h.pc->on_state(webrtc::PeerConnectionState::Failed); break;
    }
    ASSERT_TRUE(h.WaitClosed());
    auto events = h.injector->Events();
    ASSERT_EQ(events.size(), 10u);
    // Let go in reverse order, the buttons where the pointer is now.
    EXPECT_EQ(std::vector<std::string>(events.begin() + 7, events.end()),
              (std::vector<std::string>{"ku ControlLeft", "ku ShiftLeft", "mu 2 10 20"}));
    // Input after the end reaches nothing.
    input->Deliver(R"({"t":"kd","code":"KeyB"})");
    EXPECT_EQ(h.injector->Events().size(), 10u);
  }
}

// Two viewers hold the same key: the one that goes lets go of its own keys
// only, through the injector's record of who holds what.
TEST_F(SessionTest, AKeyAnotherViewerHoldsStaysDown) {
  FakeTimers timers;
  Options o;
  o.Video = VideoMode::Jpeg;
  o.After = timers.Fn();
  Harness a(std::make_shared<AuthLimiter>(), o);
  Harness b(std::make_shared<AuthLimiter>(), o, a.platform);  // the same desktop
  auto inputs = std::vector<std::shared_ptr<FakeChannel>>{};
  for (Harness* h : {&a, &b}) {
    Json ch = h->Start();
    h->Admit(ch);
    inputs.push_back(h->pc->Open("input"));
  }
  inputs[0]->Deliver(R"({"t":"kd","code":"ShiftLeft"})");
  ASSERT_TRUE(a.injector->WaitEvents(1));
  inputs[1]->Deliver(R"({"t":"kd","code":"ShiftLeft"})");
  inputs[1]->Deliver(R"({"t":"kd","code":"KeyQ"})");
  ASSERT_TRUE(a.injector->WaitEvents(3));
  b.session->Close();
  EXPECT_EQ(a.injector->Events(), (std::vector<std::string>{"kd ShiftLeft", "kd ShiftLeft", "kd KeyQ", "ku KeyQ"}));
  a.session->Close();
  EXPECT_EQ(a.injector->Events().back(), "ku ShiftLeft");
  EXPECT_EQ(a.injector->Holders(), 0u);
}

// An encoder that reports what it was asked: whether each picture was to be
// an intra picture, whether it failed, and whether it came out as one.
struct EncoderLog {
  struct Attempt {
    bool forced, failed, key;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Attempt> attempts;
  int fail_forced = 0;    // fail this many of the next forced pictures
  int ignore_forced = 0;  // encode this many of the next forced pictures as inter pictures

  size_t Count() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
  std::vector<Attempt> Snapshot() {
    std::lock_guard lock(mu);
    return attempts;
  }
  // Waits until pred holds over the attempts.
  bool WaitUntil(const std::function<bool(const std::vector<Attempt>&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return pred(attempts); });
  }
};

class FakeEncoder final : public encoder::Encoder {
 public:
  FakeEncoder(int w, int h, std::shared_ptr<EncoderLog> log) : size_{w & ~1, h & ~1}, log_(std::move(log)) {}
  bool AcceptsBGRA() const override { return false; }
  void Close() override {}
  Result<encoder::Encoded> Encode(ByteView, ByteView, ByteView, int) override {
    std::lock_guard lock(log_->mu);
    const bool forced = std::exchange(force_, false);
    EncoderLog::Attempt a{forced, false, forced};
    if (forced && log_->fail_forced > 0) {
      --log_->fail_forced;
      a = {true, true, false};
    } else if (forced && log_->ignore_forced > 0) {
      --log_->ignore_forced;
      a.key = false;
    }
    log_->attempts.push_back(a);
    log_->cv.notify_all();
    if (a.failed) return Fail("fake: encode failed");
    return encoder::Encoded{Bytes{0, 0, 0, 1, a.key ? uint8_t{0x65} : uint8_t{0x41}}, a.key};
  }
  Result<encoder::Encoded> EncodeBGRA(ByteView, int, int) override { return Fail("fake: no BGRA"); }
  void ForceKeyFrame() override {
    std::lock_guard lock(log_->mu);
    force_ = true;
  }
  std::string Name() const override { return "fake"; }
  void SetBitrate(int) override {}
  void SetFPS(float) override {}
  encoder::Dim Size() const override { return size_; }

 private:
  encoder::Dim size_;
  std::shared_ptr<EncoderLog> log_;
  bool force_ = false;
};

TEST_F(SessionTest, KeyFrameRequestLastsUntilAKeyFrameIsEncoded) {
  auto log = std::make_shared<EncoderLog>();
  FakeTimers timers;
  Options o;
  o.After = timers.Fn();
  Harness h(std::make_shared<AuthLimiter>(), o);
  h.platform->new_encoder = [log](int w, int h, int, float) -> Result<std::unique_ptr<encoder::Encoder>> {
    return std::unique_ptr<encoder::Encoder>(std::make_unique<FakeEncoder>(w, h, log));
  };
  Json ch = h.Start();
  h.Admit(ch);
  // A new encoder starts with an intra picture.
  ASSERT_TRUE(log->WaitUntil([](const auto& a) { return a.size() >= 2; }));
  EXPECT_TRUE(log->Snapshot()[0].key);

  // Passes that end on a capture error keep the request for the next one.
  h.backend.SetFail(true);
  ASSERT_TRUE(h.backend.WaitFailed(1));
  h.ctrl->Deliver(R"({"t":"keyframe"})");
  ASSERT_TRUE(h.backend.WaitFailed(h.backend.Failed() + 2));
  size_t n = log->Count();
  h.backend.SetFail(false);
  ASSERT_TRUE(log->WaitUntil([&](const auto& a) { return a.size() > n; }));
  EXPECT_TRUE(log->Snapshot()[n].forced);
  EXPECT_TRUE(log->Snapshot()[n].key);

  // A failed encode, or an encoder that ignored the request, is asked again.
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "encode failed" : "request ignored");
    {
      std::lock_guard lock(log->mu);
      (fail ? log->fail_forced : log->ignore_forced) = 1;
    }
    n = log->Count();
    h.ctrl->Deliver(R"({"t":"keyframe"})");
    // The first forced picture misses; the next picture is forced again and is the key frame.
    size_t miss = 0;
    ASSERT_TRUE(log->WaitUntil([&](const auto& a) {
      for (size_t i = n; i + 1 < a.size(); ++i) {
        if (a[i].forced) {
          miss = i;
          return true;
        }
      }
      return false;
    }));
    std::lock_guard lock(log->mu);
    EXPECT_FALSE(log->attempts[miss].key);
    EXPECT_TRUE(log->attempts[miss + 1].forced);
    EXPECT_TRUE(log->attempts[miss + 1].key);
  }
}

TEST_F(SessionTest, PictureLossAsksForAKeyFrame) {
  auto log = std::make_shared<EncoderLog>();
  FakeTimers timers;
  Options o;
  o.After = timers.Fn();
  Harness h(std::make_shared<AuthLimiter>(), o);
  h.platform->new_encoder = [log](int w, int h, int, float) -> Result<std::unique_ptr<encoder::Encoder>> {
    return std::unique_ptr<encoder::Encoder>(std::make_unique<FakeEncoder>(w, h, log));
  };
  Json ch = h.Start();
  ASSERT_EQ(h.pc->senders.size(), 1u);
  h.Admit(ch);
  // After the first (intra) picture, a picture loss forces the next one.
  ASSERT_TRUE(log->WaitUntil([](const auto& a) { return a.size() >= 2; }));
  const size_t n = log->Count();
  h.pc->senders[0]->Pli();
  ASSERT_TRUE(log->WaitUntil([&](const auto& a) {
    for (size_t i = n; i < a.size(); ++i)
      if (a[i].forced) return true;
    return false;
  }));
}

// A feature added through Options::Subsystems gets its message types and
// channel without the session knowing them: messages only after admission,
// the channel when opened, and Stop when the session closes.
TEST_F(SessionTest, SubsystemsPlugInTheirMessagesAndChannels) {
  struct Clip final : Subsystem {
    explicit Clip(SessionContext& c) : ctx(c) {}
    std::vector<std::string> ControlTypes() const override { return {"clip"}; }
    std::vector<std::string> ChannelLabels() const override { return {"clipfile"}; }
    void OnControl(const std::string& type, std::string_view text) override {
      std::lock_guard lock(mu);
      seen.push_back(type + " " + std::string(text));
      ctx.SendCtrl(OrderedJson{{"t", "clip_ack"}});
    }
    void OnChannel(const std::string& label, const std::shared_ptr<webrtc::DataChannel>&) override {
      std::lock_guard lock(mu);
      seen.push_back("channel " + label);
    }
    void OnAdmitted() override {
      std::lock_guard lock(mu);
      seen.push_back("admitted");
    }
    void Stop() override {
      std::lock_guard lock(mu);
      seen.push_back("stop");
    }
    SessionContext& ctx;
    std::mutex mu;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Clip> made;
  FakeTimers timers;
  Options o;
  o.After = timers.Fn();
  o.Subsystems.push_back([&made](SessionContext& c) {
    made = std::make_shared<Clip>(c);
    return made;
  });
  Harness h(std::make_shared<AuthLimiter>(), o);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->ctx.Id(), "sid1");
  Json ch = h.Start();
  h.ctrl->Deliver(R"({"t":"clip","text":"early"})");  // before admission: dropped
  h.Admit(ch);
  h.ctrl->Deliver(R"({"t":"clip","text":"hi"})");
  EXPECT_TRUE(h.ctrl->WaitFor("clip_ack"));
  h.pc->Open("clipfile");
  h.session->Close();
  std::lock_guard lock(made->mu);
  EXPECT_EQ(made->seen, (std::vector<std::string>{"admitted", R"(clip {"t":"clip","text":"hi"})", "channel clipfile",
                                                  "stop"}));
}

// The clipboard joins a session through its services: nothing before
// admission, both ways after it, nothing while the right is withdrawn.
TEST_F(SessionTest, ClipboardSyncFollowsAdmissionAndTheRight) {
  auto desk = std::make_shared<FakePlatform>();
  auto& board = *desk->clipboard;
  board.Copy("there before");
  orv::testing::FakeClock clock;
  clock.OnSleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(2ms); });  // pacing only
  Options o;
  o.Subsystems.push_back(ClipboardFeature(desk, clock));
  Harness h(std::make_shared<AuthLimiter>(), o, desk);
  auto clip_texts = [&] {
    std::vector<std::string> out;
    for (const auto& m : h.ctrl->Messages())
      if (m["t"] == "clip") out.push_back(m["text"]);
    return out;
  };
  Json ch = h.Start();
  h.ctrl->Deliver(R"({"t":"clip","text":"early"})");
  h.ctrl->Deliver(R"({"t":"clip_get"})");
  EXPECT_EQ(board.Reads(), 0) << "polled before admission";
  h.Admit(ch);
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return board.Reads() >= 1; }));  // what was there is known

  h.ctrl->Deliver(R"({"t":"clip","text":"from the viewer"})");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return !board.Sets().empty(); }));
  EXPECT_EQ(board.Sets(), std::vector<std::string>{"from the viewer"});
  h.ctrl->Deliver(R"({"t":"clip_get"})");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return clip_texts().size() == 1; }));
  board.Copy("copied on the device");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return clip_texts().size() == 2; }));

  h.session->SetPerm({true, false, true});
  ASSERT_TRUE(h.ctrl->WaitFor("perm"));
  board.Copy("copied while withdrawn");
  h.ctrl->Deliver(R"({"t":"clip","text":"withdrawn"})");
  h.ctrl->Deliver(R"({"t":"clip_get"})");
  const int reads = board.Reads();
  const size_t ticks = clock.sleeps().size();
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return clock.sleeps().size() >= ticks + 3; }));
  EXPECT_EQ(board.Reads(), reads) << "polled while the right was withdrawn";
  h.session->SetPerm({true, true, true});
  // The first read after the right is back only notes what is there.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return board.Reads() > reads; }));
  board.Copy("after");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return clip_texts().size() >= 3; }));
  EXPECT_EQ(clip_texts(), (std::vector<std::string>{"from the viewer", "copied on the device", "after"}));
  EXPECT_EQ(board.Sets(), std::vector<std::string>{"from the viewer"});

  // Withdrawn and back before the poller looks: what was copied meanwhile
  // is still not sent.
  h.session->SetPerm({true, false, true});
  board.Copy("copied in a brief withdrawal");
  h.session->SetPerm({true, true, true});
  const int reads_after = board.Reads();
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return board.Reads() > reads_after + 1; }));
  board.Copy("last");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return clip_texts().size() >= 4; }));
  EXPECT_EQ(clip_texts().back(), "last");
  EXPECT_EQ(clip_texts().size(), 4u);
}

// A subsystem may not take a type or channel that is taken already.
TEST_F(SessionTest, SubsystemTakingABuiltInTypeIsRefused) {
  struct Thief final : Subsystem {
    std::vector<std::string> ControlTypes() const override { return {"quality"}; }
  };
  Options o;
  o.Subsystems.push_back([](SessionContext&) { return std::make_shared<Thief>(); });
  auto pc = std::make_shared<FakePC>();
  o.NewPeerConnection = [pc](const webrtc::Configuration&) -> Result<std::shared_ptr<webrtc::PeerConnection>> {
    return std::shared_ptr<webrtc::PeerConnection>(pc);
  };
  o.Services = std::make_shared<FakePlatform>();
  auto s = Session::New("sid1", "viewer-7", std::make_shared<FakeSignaler>(), o);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("quality"), std::string::npos);
  EXPECT_EQ(pc->closes, 1);
}

TEST(VideoModeText, ParsesAsConfiguredAndPrintsForTheWire) {
  struct Case {
    const char* text;
    VideoMode mode;
    const char* name;
  } cases[] = {{"jpeg", VideoMode::Jpeg, "jpeg"}, {"h264", VideoMode::H264, "h264"}, {"", VideoMode::H264, "h264"},
               {"JPEG", VideoMode::H264, "h264"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseVideoMode(c.text), c.mode) << c.text;
    EXPECT_EQ(VideoModeName(ParseVideoMode(c.text)), c.name) << c.text;
  }
}

// Each channel's messages are bounded by what they carry: one over the limit
// is dropped unread, the first drop of a session is logged once, and smaller
// messages keep working.
TEST_F(SessionTest, OversizedChannelMessagesAreDroppedWithOneLogLine) {
  Harness h;
  Json ch = h.Start();
  h.Admit(ch);
  auto input = h.pc->Open("input");
  const std::string big_input = R"({"t":"mm","x":5,"y":5,"pad":")" + std::string(kMaxInputMessage, ' ') + "\"}";
  input->Deliver(big_input);
  input->Deliver(big_input);
  input->Deliver(R"({"t":"mm","x":5,"y":5,"pad":"short"})");
  // Input is applied in order on the session's input thread: once the small
  // event is in, the big ones before it would have been too.
  ASSERT_TRUE(h.injector->WaitEvents(1));
  EXPECT_EQ(h.injector->Events().size(), 1u);

  const int fps = h.session->CurrentQuality().FPS;
  h.ctrl->Deliver(R"({"t":"quality","fps":7,"pad":")" + std::string(kMaxCtrlMessage, 'x') + "\"}");
  EXPECT_EQ(h.session->CurrentQuality().FPS, fps);
  h.ctrl->Deliver(R"({"t":"quality","fps":7})");
  EXPECT_EQ(h.session->CurrentQuality().FPS, 7);

  std::lock_guard lock(log_mu);
  size_t lines = 0;
  for (const auto& l : logs) lines += l.find("dropped a ") != std::string::npos;
  EXPECT_EQ(lines, 1u);

  struct Case {
    const char* label;
    bool text;
    size_t want;
  } cases[] = {{"ctrl", true, kMaxCtrlMessage}, {"input", true, kMaxInputMessage}, {"file", true, kMaxFileText},
               {"file", false, kMaxFileChunk},  {"ctrl", false, 0},                 {"video", true, 0},
               {"other", false, 0}};
  for (const auto& c : cases) EXPECT_EQ(MessageLimit(c.label, c.text), c.want) << c.label << " " << c.text;
}

TEST_F(SessionTest, FileChannelIsServedOnlyToAnAdmittedViewerWithTheRight) {
  orv::testing::TempDir dir;
  auto files = std::make_shared<files::Service>(
      files::ServiceOptions{dir.path(), [] { return std::vector<std::string>{"/"}; }, {}});
  Options o;
  o.Files = files;
  Harness h(std::make_shared<AuthLimiter>(), o);
  Json ch = h.Start();
  auto file = h.pc->Open("file");
  const std::string ls = R"({"t":"ls"})";
  file->Deliver(ls);
  EXPECT_TRUE(file->Messages().empty());

  h.Admit(ch);
  file->Deliver(ls);
  ASSERT_EQ(file->Messages().size(), 1u);
  EXPECT_EQ(file->Last()["t"], "ls");
  EXPECT_EQ(file->Last()["entries"].back()["name"], dir.path());

  h.session->SetPerm(Perm{true, true, false});
  file->Deliver(ls);
  file->Deliver(OrderedJson{{"t", "put"}, {"id", 1}, {"name", "up"}}.dump());
  EXPECT_EQ(file->Messages().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("up")));

  h.session->SetPerm(Perm{true, true, true});
  file->Deliver(OrderedJson{{"t", "put"}, {"id", 1}, {"name", "up"}}.dump());
  ASSERT_EQ(file->Last()["t"], "put_ready");
  file->Deliver(std::string("\x03\0\0\0\x01\0\0\0\0abc", 12), false);
  file->Deliver(R"({"t":"put_done","id":1})");
  EXPECT_EQ(file->Last()["t"], "put_ok");
  EXPECT_EQ(file->Last()["sha256"], HexEncode(crypto::Sha256(AsBytes("abc"))));

  // An upload left open goes with the session.
  file->Deliver(OrderedJson{{"t", "put"}, {"id", 2}, {"name", "left"}}.dump());
  ASSERT_EQ(file->Last()["t"], "put_ready");
  ASSERT_TRUE(std::filesystem::exists(dir.file("left")));
  h.session->Close();
  EXPECT_FALSE(std::filesystem::exists(dir.file("left")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("up")));
}

TEST_F(SessionTest, WithdrawnFilesRightDeletesUnfinishedUploads) {
  orv::testing::TempDir dir;
  Options o;
  o.Files = std::make_shared<files::Service>(files::ServiceOptions{dir.path(), {}, {}});
  Harness h(std::make_shared<AuthLimiter>(), o);
  h.Admit(h.Start());
  auto file = h.pc->Open("file");
  file->Deliver(OrderedJson{{"t", "put"}, {"id", 4}, {"name", "part.bin"}, {"dir", dir.path()}}.dump());
  ASSERT_TRUE(file->WaitFor("put_ready"));
  std::string chunk("\x03\x00\x00\x00\x04\x00\x00\x00\x00half", 13);
  file->Deliver(chunk, /*is_string=*/false);
  ASSERT_TRUE(std::filesystem::exists(dir.file("part.bin")));

  h.session->SetPerm(Perm{true, true, false});
  EXPECT_FALSE(std::filesystem::exists(dir.file("part.bin"))) << "left half written";
  // With the right back, the channel works again; the old upload is gone.
  h.session->SetPerm(Perm{true, true, true});
  file->Deliver(R"({"t":"put_done","id":4})");
  auto err = file->WaitFor("put_err");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"], "unknown upload");
}

TEST_F(SessionTest, DownloadEndsWhenTheFilesRightIsWithdrawn) {
  orv::testing::TempDir dir;
  ASSERT_TRUE(files::WriteFile(dir.file("f"), std::string(100, 'x'), 0644));
  Options o;
  o.Files = std::make_shared<files::Service>(files::ServiceOptions{dir.path(), {}, {}});
  Harness h(std::make_shared<AuthLimiter>(), o);
  h.Admit(h.Start());
  auto file = h.pc->Open("file");
  file->buffered = files::kMaxBuffered + 1;
  file->Deliver(OrderedJson{{"t", "get"}, {"id", 1}, {"path", dir.file("f")}}.dump());
  ASSERT_TRUE(file->WaitFor("get_start"));
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return file->polls > 0; }));
  // The withdrawal ends the download then and there: once SetPerm returns
  // nothing polls the queue any more, so a queue that drains sends nothing.
  h.session->SetPerm(Perm{true, true, false});
  const int polls = file->polls;
  file->buffered = 0;
  h.session->Close();
  EXPECT_EQ(file->polls, polls);
  EXPECT_TRUE(file->Binary().empty());
  EXPECT_FALSE(file->WaitFor("get_done", 0ms));
}

}  // namespace
}  // namespace orv::session
