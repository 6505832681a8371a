// Tests of the WebRTC layer. The browser tests drive headless Chromium as the
// viewer (testdata/viewer.js) inside a private network namespace that holds
// only loopback, so no packet leaves the machine.
#include "internal/webrtc/webrtc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/webrtc/ice_url.h"
#include "internal/webrtc/offer_sdp.h"
#include "tests/support/require.h"
#include "tests/support/wait.h"

namespace orv::webrtc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTestData = ORV_WEBRTC_TESTDATA;

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ChromiumOffer() { return ReadText(kTestData + "/chromium_offer.sdp"); }

// The same offer cut down to its data-channel section.
std::string DataOnlyOffer() {
  std::string offer = ChromiumOffer();
  auto first_m = offer.find("m=");
  auto app = offer.find("m=application");
  std::string head = offer.substr(0, first_m);
  auto g = head.find("a=group:BUNDLE");
  auto ge = head.find("\r\n", g);
  head.replace(g, ge - g, "a=group:BUNDLE 2");
  return head + offer.substr(app);
}

// Waits until pred() holds, polling; false on timeout.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  return orv::testing::WaitUntil(pred, timeout);
}

// ---- pure helpers -------------------------------------------------------------

TEST(CandidateInit, JsonRoundTripAndErrors) {
  ICECandidateInit c{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0, "abcd"};
  auto back = ParseICECandidateInit(ToJson(c).dump());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Candidate, c.Candidate);
  EXPECT_EQ(back->SDPMid, c.SDPMid);
  EXPECT_EQ(back->SDPMLineIndex, c.SDPMLineIndex);
  EXPECT_EQ(back->UsernameFragment, c.UsernameFragment);

  auto minimal = ParseICECandidateInit(R"({"candidate":"","sdpMid":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->Candidate, "");
  EXPECT_FALSE(minimal->SDPMid);
  EXPECT_FALSE(minimal->SDPMLineIndex);
  EXPECT_EQ(ToJson(*minimal).dump(), R"({"candidate":""})");

  for (const char* bad : {"", "[]", "{}", R"({"candidate":5})", R"({"candidate":"x","sdpMLineIndex":-1})",
                          R"({"candidate":"x","sdpMLineIndex":70000})", "{"})
    EXPECT_FALSE(ParseICECandidateInit(bad)) << bad;
}

TEST(ICEURLs, ParseAndConvert) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* transport;
  } cases[] = {
      {"stun:stun.example.org", "stun", "stun.example.org", 3478, ""},
      {"stun:10.0.0.1:19302", "stun", "10.0.0.1", 19302, ""},
      {"turn:turn.example.org:3478?transport=udp", "turn", "turn.example.org", 3478, "udp"},
      {"turn:[2001:db8::1]:3479?transport=tcp", "turn", "[2001:db8::1]", 3479, "tcp"},
      {"turns:relay.example.org", "turns", "relay.example.org", 5349, ""},
      {"TURN://h:1", "turn", "h", 1, ""},
  };
  for (const auto& c : cases) {
    auto u = ParseICEURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->transport, c.transport) << c.url;
  }
  for (const char* bad : {"", "http://h", "turn:user@h:3478", "turn:h:0", "turn:h:70000", "turn:h:x",
                          "turn:h?transport=sctp", "turn:ho st", "turn:[zz::1]", "turn:h/path"})
    EXPECT_FALSE(ParseICEURL(bad)) << bad;

  auto u = ParseICEURL("turn:1.2.3.4:3478?transport=udp");
  ASSERT_TRUE(u);
  // User names and passwords may hold any character; they must not break the URI.
  EXPECT_EQ(TurnURI(*u, "1700000000:dev", "p@ss:w/rd?"),
            "turn://1700000000%3Adev:p%40ss%3Aw%2Frd%3F@1.2.3.4:3478?transport=udp");
  EXPECT_EQ(StunURI(*ParseICEURL("stun:h")), "stun://h:3478");
}

TEST(StateNames, AllSix) {
  EXPECT_EQ(StateName(PeerConnectionState::New), "new");
  EXPECT_EQ(StateName(PeerConnectionState::Connecting), "connecting");
  EXPECT_EQ(StateName(PeerConnectionState::Connected), "connected");
  EXPECT_EQ(StateName(PeerConnectionState::Disconnected), "disconnected");
  EXPECT_EQ(StateName(PeerConnectionState::Failed), "failed");
  EXPECT_EQ(StateName(PeerConnectionState::Closed), "closed");
}

// ---- negotiation without a browser ------------------------------------------------

TEST(Negotiation, BadServersAndBadOffersAreErrors) {
  Configuration cfg;
  cfg.ICEServers.push_back({{"turn:user@host"}, "u", "p"});
  EXPECT_FALSE(NewPeerConnection(cfg));
  Configuration good;
  good.ICEServers.push_back({{"stun:127.0.0.1:3478"}, "", ""});
  good.ICEServers.push_back({{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"},
                             "1700000000:device", "p@ss:w/rd"});
  auto with_servers = NewPeerConnection(good);
  ASSERT_TRUE(with_servers) << with_servers.error().text();
  (*with_servers)->Close();

  auto pc = NewPeerConnection({});
  ASSERT_TRUE(pc) << pc.error().text();
  EXPECT_FALSE((*pc)->AddTrack({"video/H264"}, "video", "orv-remote")) << "no offer yet";
  EXPECT_FALSE((*pc)->CreateAnswer()) << "no offer yet";
  EXPECT_FALSE((*pc)->SetRemoteDescription("this is not SDP"));
  ASSERT_TRUE((*pc)->SetRemoteDescription(DataOnlyOffer()));
  auto v = (*pc)->AddTrack({"video/H264"}, "video", "orv-remote");
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().text(), HasSubstr("no H.264"));
  EXPECT_FALSE((*pc)->AddTrack({"video/VP8"}, "video", "orv-remote"));
  EXPECT_FALSE((*pc)->AddICECandidate({"not a candidate", "2", 0, {}}));
  EXPECT_TRUE((*pc)->AddICECandidate({"", {}, {}, {}})) << "end of candidates is accepted";
  // Candidates that come before the answer are held, up to a bound.
  for (size_t i = 0; i < kMaxEarlyCandidates; i++)
    ASSERT_TRUE((*pc)->AddICECandidate({fmt::format("candidate:{} 1 udp 1 192.0.2.1 9 typ host", i), {}, 0, {}})) << i;
  auto over = (*pc)->AddICECandidate({"candidate:x 1 udp 1 192.0.2.1 9 typ host", {}, 0, {}});
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().text(), HasSubstr("too many before the answer"));
  (*pc)->Close();
  (*pc)->Close();
  EXPECT_FALSE((*pc)->CreateAnswer());
  WaitTeardowns();
}

// A session sending JPEG frames adds only the audio track: it answers the
// offer's audio section, wherever that stands, and leaves the video section
// without media (an audio track once took m-line 0, the video one, and the
// offer was refused).
TEST(Negotiation, AudioAloneAnswersTheAudioSection) {
  auto pc = NewPeerConnection({});
  ASSERT_TRUE(pc);
  ASSERT_TRUE((*pc)->SetRemoteDescription(ChromiumOffer()));
  auto audio = (*pc)->AddTrack({"audio/opus", 48000, 2}, "audio", "orv-remote");
  ASSERT_TRUE(audio) << audio.error().text();
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE((*pc)->SetLocalDescription(*answer));
  std::string local = (*pc)->LocalDescription();
  ASSERT_LT(local.find("m=video"), local.find("m=audio"));
  auto vsec = local.substr(local.find("m=video"), local.find("m=audio") - local.find("m=video"));
  EXPECT_THAT(vsec, Not(HasSubstr("a=sendonly")));
  auto asec = local.substr(local.find("m=audio"), local.find("m=application") - local.find("m=audio"));
  EXPECT_THAT(asec, HasSubstr("a=sendonly"));
  EXPECT_THAT(asec, HasSubstr("a=rtpmap:111 OPUS/48000/2"));
  (*pc)->Close();
  WaitTeardowns();
}

// The answer sends H.264 on the offer's constrained-baseline payload in
// packetization mode 1, and Opus on the offer's Opus payload.
TEST(Negotiation, AnswerSendsTracksOnOfferedPayloads) {
  auto pc = NewPeerConnection({});
  ASSERT_TRUE(pc);
  ASSERT_TRUE((*pc)->SetRemoteDescription(ChromiumOffer()));
  auto video = (*pc)->AddTrack({"video/H264"}, "video", "orv-remote");
  ASSERT_TRUE(video) << video.error().text();
  EXPECT_EQ((*video)->Track()->Kind(), "video");
  EXPECT_EQ((*video)->Track()->StreamID(), "orv-remote");
  auto audio = (*pc)->AddTrack({"audio/opus", 48000, 2}, "audio", "orv-remote");
  ASSERT_TRUE(audio) << audio.error().text();
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE((*pc)->SetLocalDescription(*answer));

  std::string offer = ChromiumOffer();
  // The offer's 42e01f payload in mode 1.
  std::string h264_pt;
  std::istringstream lines(offer);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("a=fmtp:") && l.find("packetization-mode=1") != std::string::npos &&
        l.find("profile-level-id=42e01f") != std::string::npos) {
      h264_pt = l.substr(7, l.find(' ') - 7);
      break;
    }
  }
  ASSERT_FALSE(h264_pt.empty());
  std::string local = (*pc)->LocalDescription();
  auto vsec = local.substr(local.find("m=video"), local.find("m=audio") - local.find("m=video"));
  EXPECT_THAT(vsec, HasSubstr("a=sendonly"));
  EXPECT_THAT(vsec, HasSubstr("a=rtpmap:" + h264_pt + " H264/90000"));
  auto asec = local.substr(local.find("m=audio"), local.find("m=application") - local.find("m=audio"));
  EXPECT_THAT(asec, HasSubstr("a=sendonly"));
  EXPECT_THAT(asec, HasSubstr("a=rtpmap:111 OPUS/48000/2"));
  EXPECT_THAT(local, HasSubstr("m=application"));
  EXPECT_THAT((*pc)->RemoteDescription(), HasSubstr("a=mid:0"));
  (*pc)->Close();
  // Readers of RTCP end when the connection closes.
  EXPECT_FALSE((*video)->ReadRTCP());
  WaitTeardowns();
}

// Without tracks the answer sends no media (the session then streams JPEG
// on a data channel).
TEST(Negotiation, AnswerWithoutTracksSendsNothing) {
  auto pc = NewPeerConnection({});
  ASSERT_TRUE(pc);
  ASSERT_TRUE((*pc)->SetRemoteDescription(ChromiumOffer()));
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  if (std::getenv("ORV_WEBRTC_TEST_TRACE")) fprintf(stderr, "%s\n", answer->c_str());
  EXPECT_THAT(*answer, ::testing::Not(HasSubstr("a=sendonly")));
  EXPECT_THAT(*answer, ::testing::Not(HasSubstr("a=sendrecv")));
  EXPECT_THAT(*answer, HasSubstr("m=application"));
  (*pc)->Close();
  WaitTeardowns();
}

// Local candidates come as candidate-init records with the offer's first mid
// and the answer's ufrag, loopback included; a waiting call inside the
// callback is refused, and Close from inside it neither hangs nor lets another
// callback through.
TEST(Negotiation, LocalCandidatesAndCloseFromCallback) {
  auto pc = NewPeerConnection({});
  ASSERT_TRUE(pc);
  std::mutex mu;
  std::vector<ICECandidateInit> got;
  std::atomic<int> after_close{0};
  std::atomic<bool> closed{false};
  std::shared_ptr<PeerConnection> p = *pc;
  p->OnICECandidate([&, raw = p.get()](const ICECandidateInit& c) {
    if (closed) {
      after_close++;
      return;
    }
    std::lock_guard lk(mu);
    got.push_back(c);
    if (c.Candidate.find(" 127.0.0.1 ") != std::string::npos) {
      EXPECT_FALSE(raw->CreateAnswer()) << "a waiting call inside a callback must refuse, not hang";
      closed = true;
      raw->Close();
    }
  });
  ASSERT_TRUE(p->SetRemoteDescription(DataOnlyOffer()));
  auto answer = p->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(p->SetLocalDescription(*answer));
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }, 10s)) << "no loopback host candidate";
  p->Close();
  WaitTeardowns();
  std::lock_guard lk(mu);
  ASSERT_FALSE(got.empty());
  std::string ufrag = (*answer).substr((*answer).find("a=ice-ufrag:") + 12);
  ufrag = ufrag.substr(0, ufrag.find_first_of("\r\n"));
  for (const auto& c : got) {
    EXPECT_TRUE(c.Candidate.starts_with("candidate:")) << c.Candidate;
    EXPECT_EQ(c.SDPMid, "2");
    EXPECT_EQ(c.UsernameFragment, ufrag);
  }
  EXPECT_EQ(after_close, 0);
}

// ---- a Chromium viewer ------------------------------------------------------------

// H.264 access units of a moving test picture.
class TestEncoder {
 public:
  TestEncoder(int w, int h) : w_(w), h_(h), y_(w * h), u_(w * h / 4), v_(w * h / 4) {
    WelsCreateSVCEncoder(&enc_);
    SEncParamBase p{};
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iTargetBitrate = 500000;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = 30;
    enc_->Initialize(&p);
  }
  ~TestEncoder() {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  Bytes Next() {
    for (int y = 0; y < h_; y++)
      for (int x = 0; x < w_; x++) y_[y * w_ + x] = static_cast<uint8_t>((x + y + n_ * 4) & 0xff);
    std::fill(u_.begin(), u_.end(), 128);
    std::fill(v_.begin(), v_.end(), static_cast<uint8_t>(n_ * 3));
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w_;
    pic.iPicHeight = h_;
    pic.iStride[0] = w_;
    pic.iStride[1] = pic.iStride[2] = w_ / 2;
    pic.pData[0] = y_.data();
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    pic.uiTimeStamp = n_ * 33;
    n_++;
    SFrameBSInfo info{};
    Bytes out;
    if (enc_->EncodeFrame(&pic, &info) != 0) return out;
    for (int l = 0; l < info.iLayerNum; l++) {
      const auto& layer = info.sLayerInfo[l];
      int len = 0;
      for (int i = 0; i < layer.iNalCount; i++) len += layer.pNalLengthInByte[i];
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + len);
    }
    return out;
  }
  void ForceKey() { enc_->ForceIntraFrame(true); }

 private:
  ISVCEncoder* enc_ = nullptr;
  int w_, h_, n_ = 0;
  std::vector<uint8_t> y_, u_, v_;
};

// The viewer process and its JSON-line protocol.
class Viewer {
 public:
  ~Viewer() { Stop(); }

  // config: the viewer's RTCConfiguration as JSON.
  bool Start(const std::string& config = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (!config.empty()) setenv("VIEWER_CONFIG", config.c_str(), 1);
      if (chdir(kTestData.c_str()) != 0) _exit(127);
      execlp("node", "node", "viewer.js", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { Read(); });
    return pid_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    if (to_ >= 0) close(to_);  // the script closes the browser at end of input
    to_ = -1;
    bool exited = WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 15s);
    if (!exited) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
    from_ = -1;
  }

  void Send(const Json& j) {
    std::string line = j.dump() + "\n";
    if (std::getenv("ORV_WEBRTC_TEST_TRACE")) fprintf(stderr, "viewer< %.300s", line.c_str());
    std::lock_guard lk(write_mu_);
    if (to_ >= 0) (void)!write(to_, line.data(), line.size());
  }

  // The first unconsumed message of type t, waiting up to timeout.
  std::optional<Json> Next(const std::string& t, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    std::optional<Json> found;
    cv_.wait_for(lk, timeout, [&] {
      for (auto it = msgs_.begin(); it != msgs_.end(); ++it) {
        if ((*it)["t"] == t) {
          found = *it;
          msgs_.erase(it);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Messages of type t that arrived so far (consumed).
  std::vector<Json> Take(const std::string& t) {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (auto it = msgs_.begin(); it != msgs_.end();) {
      if ((*it)["t"] == t) {
        out.push_back(*it);
        it = msgs_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  void Read() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, n);
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (std::getenv("ORV_WEBRTC_TEST_TRACE")) fprintf(stderr, "viewer> %.300s\n", line.c_str());
        auto j = ParseJson(line);
        if (!j) continue;
        if ((*j)["t"] == "error") ADD_FAILURE() << "viewer: " << (*j)["e"];
        std::lock_guard lk(mu_);
        msgs_.push_back(std::move(*j));
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex write_mu_, mu_;
  std::condition_variable cv_;
  std::deque<Json> msgs_;
  bool eof_ = false;
};

// Records what the peer connection reports.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerConnectionState> states;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::set<std::string> opened;
  std::vector<std::pair<std::string, DataChannelMessage>> messages;

  bool HasState(PeerConnectionState s) {
    std::lock_guard lk(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  size_t OpenCount() {
    std::lock_guard lk(mu);
    return opened.size();
  }
  std::optional<DataChannelMessage> MessageOn(const std::string& label) {
    std::lock_guard lk(mu);
    for (auto& [l, m] : messages)
      if (l == label) return m;
    return std::nullopt;
  }
};

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ns = std::getenv("ORV_WEBRTC_NETNS");
    ORV_REQUIRE(ns && std::string(ns) == "1",
                "no private network namespace (neither `unshare -n` nor `unshare -rn` works here); "
                "the browser tests only run where traffic cannot leave loopback");
    ORV_REQUIRE(std::filesystem::exists("/usr/bin/chromium"), "/usr/bin/chromium is not installed");
    ORV_REQUIRE(std::filesystem::exists(kTestData + "/node_modules/playwright-core"),
                "playwright-core missing: run `npm ci --prefix " + kTestData + "`");
  }
  void TearDown() override {
    if (pc_) pc_->Close();
    viewer_.Stop();
    WaitTeardowns();
  }

  // Offer, answer and trickle until both sides are connected.
  void Connect(Timeouts timeouts, bool tracks, Configuration cfg = {}, const std::string& viewer_config = "") {
    ASSERT_TRUE(viewer_.Start(viewer_config));
    cfg.timeouts = timeouts;
    auto pc = NewPeerConnection(cfg);
    ASSERT_TRUE(pc) << pc.error().text();
    pc_ = *pc;
    pc_->OnICECandidate([this](const ICECandidateInit& c) { viewer_.Send({{"t", "ice"}, {"c", ToJson(c)}}); });
    pc_->OnConnectionStateChange([this](PeerConnectionState s) {
      std::lock_guard lk(rec_.mu);
      rec_.states.push_back(s);
      rec_.cv.notify_all();
    });
    pc_->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      std::string label = ch->Label();
      ch->OnOpen([this, label] {
        std::lock_guard lk(rec_.mu);
        rec_.opened.insert(label);
      });
      ch->OnMessage([this, label](const DataChannelMessage& m) {
        std::lock_guard lk(rec_.mu);
        rec_.messages.emplace_back(label, m);
      });
      std::lock_guard lk(rec_.mu);
      rec_.channels[label] = ch;
    });

    auto offer = viewer_.Next("offer", 60s);
    ASSERT_TRUE(offer) << "the viewer made no offer";
    ASSERT_TRUE(pc_->SetRemoteDescription((*offer)["sdp"].get<std::string>()));
    if (tracks) {
      auto v = pc_->AddTrack({"video/H264"}, "video", "orv-remote");
      ASSERT_TRUE(v) << v.error().text();
      video_ = *v;
      auto a = pc_->AddTrack({"audio/opus", 48000, 2}, "audio", "orv-remote");
      ASSERT_TRUE(a) << a.error().text();
      audio_ = *a;
    }
    auto answer = pc_->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(pc_->SetLocalDescription(*answer));
    viewer_.Send({{"t", "answer"}, {"sdp", *answer}});
    pc_->ReleaseCandidates();
    ASSERT_TRUE(WaitFor(
        [&] {
          for (auto& m : viewer_.Take("ice")) {
            auto c = ParseICECandidateInit(m["c"].dump());
            EXPECT_TRUE(c);
            if (c) {
              EXPECT_TRUE(pc_->AddICECandidate(*c)) << m.dump();
            }
          }
          return rec_.HasState(PeerConnectionState::Connected);
        },
        20s))
        << "not connected";
  }

  Json Stats() {
    viewer_.Send({{"t", "stats"}});
    auto s = viewer_.Next("stats", 10s);
    return s ? *s : Json::object();
  }

  Viewer viewer_;
  Recorder rec_;
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<RTPSender> video_, audio_;
};

TEST_F(ViewerTest, ChannelsMediaKeyFramesPairAndViewerClose) {
  ASSERT_NO_FATAL_FAILURE(Connect({}, true));

  // Data channels: all four announced and open, messages both ways.
  ASSERT_TRUE(WaitFor([&] { return rec_.OpenCount() == 4; }, 10s)) << "channels open: " << rec_.OpenCount();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(viewer_.Next("open", 10s));
  std::shared_ptr<DataChannel> ctrl, file;
  {
    std::lock_guard lk(rec_.mu);
    ctrl = rec_.channels["ctrl"];
    file = rec_.channels["file"];
  }
  ASSERT_TRUE(ctrl && file);
  EXPECT_TRUE(ctrl->IsOpen());
  ASSERT_TRUE(ctrl->SendText("こんにちは {\"t\":\"challenge\"}"));
  Bytes bin = {0, 1, 2, 253, 254, 255};
  ASSERT_TRUE(file->Send(bin));
  Bytes big(60000, 0x5a);
  ASSERT_TRUE(file->Send(big));
  (void)file->BufferedAmount();
  // Order holds within a channel, not across channels.
  std::vector<Json> ctrl_msgs, file_msgs;
  for (int i = 0; i < 3; i++) {
    auto m = viewer_.Next("msg");
    ASSERT_TRUE(m) << "message " << i << " missing";
    ((*m)["label"] == "ctrl" ? ctrl_msgs : file_msgs).push_back(*m);
  }
  ASSERT_EQ(ctrl_msgs.size(), 1u);
  ASSERT_EQ(file_msgs.size(), 2u);
  EXPECT_EQ(ctrl_msgs[0]["text"], "こんにちは {\"t\":\"challenge\"}");
  EXPECT_EQ(Base64Decode(file_msgs[0]["bin"].get<std::string>()).value_or(Bytes{}), bin);
  EXPECT_EQ(Base64Decode(file_msgs[1]["bin"].get<std::string>()).value_or(Bytes{}), big);

  viewer_.Send({{"t", "send"}, {"label", "input"}, {"text", R"({"t":"mm","x":1})"}});
  viewer_.Send({{"t", "send"}, {"label", "file"}, {"bin", Base64Encode(bin)}});
  ASSERT_TRUE(WaitFor([&] { return rec_.MessageOn("input") && rec_.MessageOn("file"); }, 10s));
  auto in = *rec_.MessageOn("input");
  EXPECT_TRUE(in.IsString);
  EXPECT_EQ(ToString(in.Data), R"({"t":"mm","x":1})");
  auto fin = *rec_.MessageOn("file");
  EXPECT_FALSE(fin.IsString);
  EXPECT_EQ(fin.Data, bin);

  // Media: Chromium decodes the H.264 track and receives the Opus track; its
  // picture-loss requests reach the RTCP reader.
  std::atomic<int> key_requests{0};
  std::atomic<bool> stop{false};
  std::thread rtcp([&] {
    for (;;) {
      auto pkts = video_->ReadRTCP();
      if (!pkts) break;
      key_requests += static_cast<int>(pkts->size());
    }
  });
  std::thread media([&] {
    TestEncoder enc(320, 240);
    int n = 0;
    while (!stop) {
      if (key_requests > 0 && n % 60 == 0) enc.ForceKey();
      auto au = enc.Next();
      if (!au.empty()) EXPECT_TRUE(video_->Track()->WriteSample(au, 33ms));
      static const uint8_t silence[] = {0xf8, 0xff, 0xfe};  // 20 ms of Opus silence
      EXPECT_TRUE(audio_->Track()->WriteSample(silence, 20ms));
      EXPECT_TRUE(audio_->Track()->WriteSample(silence, 20ms));
      n++;
      std::this_thread::sleep_for(33ms);
    }
  });
  Json stats;
  bool decoded = WaitFor(
      [&] {
        stats = Stats();
        return stats.value("framesDecoded", 0) >= 30 && stats.value("audioPackets", 0) >= 30;
      },
      30s);
  stop = true;
  media.join();
  EXPECT_TRUE(decoded) << stats.dump();
  EXPECT_TRUE(WaitFor([&] { return key_requests > 0; }, 10s)) << "no picture-loss request arrived";

  // Selected pair: host candidates on loopback.
  auto pair = pc_->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Local.Type, CandidateType::Host);
  EXPECT_THAT(pair->Local.Address, ::testing::AnyOf("127.0.0.1", "::1"));
  EXPECT_THAT(pair->Remote.Address, ::testing::AnyOf("127.0.0.1", "::1"));
  EXPECT_GT(pair->Remote.Port, 0);
  EXPECT_NE(pair->Remote.Type, CandidateType::Relay);

  // The viewer's close ends the connection within seconds.
  viewer_.Send({{"t", "close"}});
  EXPECT_TRUE(WaitFor(
      [&] { return rec_.HasState(PeerConnectionState::Failed) || rec_.HasState(PeerConnectionState::Closed); }, 10s))
      << "viewer close not noticed";
  pc_->Close();
  rtcp.join();  // ends with the connection
  EXPECT_FALSE(ctrl->SendText("late"));
}

// A viewer that vanishes (browser killed) sends nothing more: the silence
// bound turns the connection disconnected and then failed. An idle viewer
// that is still there must not trip it, and never sees the liveness probes.
TEST_F(ViewerTest, KilledBrowserIsNoticedBySilence) {
  Timeouts t{std::chrono::milliseconds(3000), std::chrono::milliseconds(5000)};
  // Data channels only: no RTCP from the viewer keeps the line busy.
  ASSERT_NO_FATAL_FAILURE(Connect(t, false));
  ASSERT_TRUE(WaitFor([&] { return rec_.OpenCount() == 4; }, 10s));
  // Idle for longer than the bound: still connected.
  std::this_thread::sleep_for(t.failed + 1s);
  EXPECT_FALSE(rec_.HasState(PeerConnectionState::Disconnected)) << "an idle viewer was taken for gone";
  EXPECT_EQ(pc_->ConnectionState(), PeerConnectionState::Connected);
  EXPECT_TRUE(viewer_.Take("unexpected").empty()) << "the viewer saw the host's probes";

  viewer_.Send({{"t", "kill"}});
  ASSERT_TRUE(viewer_.Next("killed", 10s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return rec_.HasState(PeerConnectionState::Disconnected) ||
                                   rec_.HasState(PeerConnectionState::Failed); },
                      t.disconnected + 5s));
  EXPECT_TRUE(WaitFor([&] { return rec_.HasState(PeerConnectionState::Failed); }, t.failed + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, t.failed + 5s);
  pc_->Close();
  WaitTeardowns();
}

// A TURN relay (coturn) on 127.0.0.1:3478 inside the test's own namespace.
class TurnServer {
 public:
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Start(const std::string& user, const std::string& pass) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string pidfile = fmt::format("--pidfile=/tmp/orv-webrtc-turn-{}.pid", getpid());
      std::string userarg = "--user=" + user + ":" + pass;
      execlp("turnserver", "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip=127.0.0.1",
             "--listening-port=3478", "--relay-ip=127.0.0.1", "--allow-loopback-peers", "--lt-cred-mech",
             "--realm=orv.test", userarg.c_str(), pidfile.c_str(), "--no-stdout-log", "--log-file=/dev/null",
             "--min-port=49152", "--max-port=49352", nullptr);
      _exit(127);
    }
    // Listening once its UDP port shows up.
    return WaitFor(
        [] {
          std::string udp = ReadText("/proc/net/udp");
          return udp.find("0100007F:0D96") != std::string::npos;
        },
        10s);
  }

 private:
  pid_t pid_ = -1;
};

// Both sides relay-only through a TURN server whose password holds URI
// delimiters: the host's credentials reach the server intact and the
// selected pair says so.
TEST_F(ViewerTest, RelayOnlyThroughTurn) {
  ORV_REQUIRE(system("command -v turnserver >/dev/null 2>&1") == 0, "coturn (turnserver) is not installed");
  const std::string user = "orv-device", pass = "p@ss:w/rd%?";
  TurnServer turn;
  ASSERT_TRUE(turn.Start(user, pass)) << "turnserver did not start";
  Configuration cfg;
  cfg.ICEServers.push_back({{"turn:127.0.0.1:3478?transport=udp"}, user, pass});
  cfg.relay_only = true;
  Json viewer_cfg = {{"iceTransportPolicy", "relay"},
                     {"iceServers", Json::array({{{"urls", "turn:127.0.0.1:3478?transport=udp"},
                                                  {"username", user},
                                                  {"credential", pass}}})}};
  ASSERT_NO_FATAL_FAILURE(Connect({}, false, cfg, viewer_cfg.dump()));
  auto pair = pc_->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Local.Type, CandidateType::Relay) << CandidateTypeName(pair->Local.Type);
  EXPECT_EQ(pair->Remote.Type, CandidateType::Relay) << CandidateTypeName(pair->Remote.Type);
  EXPECT_EQ(pair->Remote.Address, "127.0.0.1");

  ASSERT_TRUE(WaitFor([&] { return rec_.OpenCount() == 4; }, 10s));
  std::shared_ptr<DataChannel> ctrl;
  {
    std::lock_guard lk(rec_.mu);
    ctrl = rec_.channels["ctrl"];
  }
  ASSERT_TRUE(ctrl->SendText("via relay"));
  auto m = viewer_.Next("msg");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["text"], "via relay");
}

}  // namespace
}  // namespace orv::webrtc

// Runs the tests inside a private network namespace with only loopback up.
// The namespace is entered by re-executing this program under unshare; the
// viewer's npm packages are installed first, while the network is reachable.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; i++)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  if (!listing && !std::getenv("ORV_WEBRTC_NETNS")) {
    const std::string& dir = orv::webrtc::kTestData;
    if (!std::filesystem::exists(dir + "/node_modules/playwright-core")) {
      std::string cmd = "cd '" + dir +
                        "' && flock /tmp/orv-webrtc-npm.lock sh -c '[ -d node_modules/playwright-core ] || "
                        "npm ci --no-audit --no-fund --loglevel=error' >&2";
      if (std::system(cmd.c_str()) != 0) fprintf(stderr, "webrtc_test: npm ci failed\n");
    }
    const char* variants[][2] = {{"-n", "unshare -n true"}, {"-rn", "unshare -rn true"}};
    for (auto& v : variants) {
      std::string probe = std::string(v[1]) + " >/dev/null 2>&1";
      if (std::system(probe.c_str()) != 0) continue;
      setenv("ORV_WEBRTC_NETNS", "1", 1);
      std::vector<std::string> args = {"unshare", v[0], "--", "sh", "-c",
                                       "ip link set lo up && exec \"$0\" \"$@\"", "/proc/self/exe"};
      char self[4096];
      ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      if (n > 0) args.back() = std::string(self, n);
      for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      execvp("unshare", cargs.data());
      break;
    }
    setenv("ORV_WEBRTC_NETNS", "none", 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_ADDRESS__)
// Full unwinding on malloc, so that GLib's load-time allocations match the
// library's leak suppression (see lsan_suppressions.cpp).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
