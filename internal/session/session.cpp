#include "internal/session/session.h"

#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"

namespace orv::session {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxIconBytes = 65536;
constexpr auto kFailedAuthCloseDelay = 400ms;
// Characters of one "text" input event; longer texts are cut.
constexpr size_t kMaxTextChars = 4096;

// A viewer's data channel used as an outbound channel.
class dataChannel final : public Channel {
 public:
  explicit dataChannel(std::shared_ptr<webrtc::DataChannel> dc) : dc_(std::move(dc)) {}
  uint64_t BufferedAmount() override { return dc_->BufferedAmount(); }
  Status Send(ByteView data) override { return dc_->Send(data); }
  Status SendText(std::string_view text) override { return dc_->SendText(text); }

 private:
  std::shared_ptr<webrtc::DataChannel> dc_;
};

std::string jsonMarshal(const OrderedJson& v) { return DumpCompact(v); }

// "30s", or "250ms" for what is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Cuts UTF-8 text after max characters; returns the number of characters it had.
size_t cutText(std::string& s, size_t max) {
  size_t chars = 0, cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max) cut = i;
    ++chars;
  }
  if (chars > max) s.resize(cut);
  return chars;
}

}  // namespace

Session::Session(std::string sid, std::string viewer, std::shared_ptr<Signaler> sig, Options opt)
    : SID(std::move(sid)), Viewer(std::move(viewer)), sig_(std::move(sig)), opt_(std::move(opt)) {}

// Every thread of the session holds it until its body returns, so by now they
// have all finished and only need joining. The one that let go of the session
// last may be this very thread: the layer's teardown thread joins it.
Session::~Session() {
  std::vector<worker> ws;
  {
    std::lock_guard lock(threads_mu_);
    ws.swap(threads_);
  }
  for (auto& w : ws) {
    if (w.thread.get_id() == std::this_thread::get_id()) {
      webrtc::OnTeardownThread([t = std::make_shared<std::thread>(std::move(w.thread))] { t->join(); });
    } else {
      w.thread.join();
    }
  }
}

Result<std::shared_ptr<Session>> Session::New(std::string sid, std::string viewer, std::shared_ptr<Signaler> sig,
                                              Options opt) {
  webrtc::Configuration cfg;
  cfg.ICEServers = opt.ICEServers;
  if (opt.PeerTimeouts) cfg.timeouts = *opt.PeerTimeouts;
  auto make = opt.NewPeerConnection ? opt.NewPeerConnection : PeerConnectionFactory(webrtc::NewPeerConnection);
  auto pc = make(cfg);
  if (!pc) return Fail(pc.error());

  if (opt.Quality.Kbps <= 0) opt.Quality.Kbps = 6000;
  std::shared_ptr<Session> s(new Session(std::move(sid), std::move(viewer), std::move(sig), std::move(opt)));
  s->pc_ = *pc;
  s->quality_ = s->opt_.Quality;
  if (!s->opt_.Services) s->opt_.Services = NewPlatformServices(nullptr);
  s->injector_ = s->opt_.Services->Input();
  s->grabber_ = std::make_unique<capture::Grabber>(&s->opt_.Services->Capture());
  auto monitors = capture::ListMonitors(s->opt_.Services->Capture());
  for (const auto& m : monitors) {
    if (m.Primary) s->grabber_->Select("single", m.ID);
  }

  // The peer connection outlives no session: handlers hold the session weakly.
  std::weak_ptr<Session> weak = s;
  s->pc_->OnICECandidate([weak](const webrtc::ICECandidateInit& c) {
    if (auto self = weak.lock()) {
      OrderedJson payload = OrderedJson::parse(DumpCompact(webrtc::ToJson(c)));
      self->sig_->Send(self->Viewer, "ice", self->SID, payload);
    }
  });
  s->pc_->OnConnectionStateChange([weak](webrtc::PeerConnectionState st) {
    if (auto self = weak.lock()) self->onStateChange(st);
  });
  s->pc_->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> dc) {
    if (auto self = weak.lock()) self->onDataChannel(dc);
  });
  return s;
}

void Session::onStateChange(webrtc::PeerConnectionState st) {
  log::Sessionf(SID, "connection {}", webrtc::StateName(st));
  if (st == webrtc::PeerConnectionState::Connected) {
    bool first;
    {
      std::lock_guard lock(mu_);
      first = !connected_;
      connected_ = true;
    }
    if (first) after(opt_.AdmitDeadline, [](Session& s) { s.admitDeadline(); });
  }
  if (st == webrtc::PeerConnectionState::Disconnected || st == webrtc::PeerConnectionState::Failed ||
      st == webrtc::PeerConnectionState::Closed) {
    closeAsync();
  }
}

void Session::onDataChannel(const std::shared_ptr<webrtc::DataChannel>& dc) {
  const std::string& label = dc->Label();
  std::weak_ptr<Session> weak = weak_from_this();
  if (label == "ctrl") {
    {
      std::lock_guard lock(mu_);
      ctrl_ = std::make_shared<dataChannel>(dc);
    }
    dc->OnOpen([weak] {
      if (auto self = weak.lock()) self->sendChallenge();
    });
    dc->OnMessage([weak](const webrtc::DataChannelMessage& m) {
      if (!m.IsString) return;
      if (auto self = weak.lock(); self && !self->dropOversized("ctrl", true, m.Data.size())) self->handleCtrl(std::string_view(reinterpret_cast<const char*>(m.Data.data()), m.Data.size()));
    });
  } else if (label == "input") {
    dc->OnMessage([weak](const webrtc::DataChannelMessage& m) {
      if (!m.IsString) return;
      if (auto self = weak.lock(); self && !self->dropOversized("input", true, m.Data.size())) self->handleInput(std::string_view(reinterpret_cast<const char*>(m.Data.data()), m.Data.size()));
    });
  } else if (label == "file") {
    // File transfer joins when the file service lands; until then nothing on
    // this channel reaches the device.
    dc->OnMessage([](const webrtc::DataChannelMessage&) {});
  } else if (label == "video") {
    {
      std::lock_guard lock(mu_);
      video_ = std::make_shared<dataChannel>(dc);
    }
    dc->OnOpen([weak] {
      if (auto self = weak.lock()) self->maybeStartStream();
    });
  }
}

Status Session::HandleOffer(std::string_view offer_sdp) {
  after(opt_.ConnectDeadline, [](Session& s) { s.connectDeadline(); });
  if (auto st = pc_->SetRemoteDescription(offer_sdp); !st) return st;
  const bool has_video = offer_sdp.find("m=video") != std::string_view::npos;
  const bool has_audio = offer_sdp.find("m=audio") != std::string_view::npos;

  if (opt_.Video != VideoMode::Jpeg && has_video) {
    auto sender = pc_->AddTrack({"video/H264", 0, 0}, "video", "orv-remote");
    if (!sender) {
      log::Sessionf(SID, "add video track: {} (fallback to jpeg)", sender.error());
    } else {
      {
        std::lock_guard lock(mu_);
        track_ = (*sender)->Track();
        sender_ = *sender;
        use_h264_ = true;
      }
      startThread([this, snd = *sender] { rtcpLoop(snd); });
    }
  }
  if (opt_.Audio && has_audio) {
    auto sender = pc_->AddTrack({"audio/opus", 48000, 2}, "audio", "orv-remote");
    if (!sender) {
      log::Sessionf(SID, "add audio track: {}", sender.error());
    } else {
      std::lock_guard lock(mu_);
      audio_track_ = (*sender)->Track();
      audio_cfg_ = opt_.AudioCfg;
    }
  }

  auto answer = pc_->CreateAnswer();
  if (!answer) return Fail(answer.error());
  if (auto st = pc_->SetLocalDescription(*answer); !st) return st;
  std::string local = pc_->LocalDescription();
  if (local.empty()) local = *answer;
  {
    std::lock_guard lock(mu_);
    viewer_fp_ = fingerprint(offer_sdp);
    host_fp_ = fingerprint(local);
  }
  OrderedJson payload;
  payload["sdp"] = local;
  sig_->Send(Viewer, "answer", SID, payload);
  // The host's candidates follow the answer, never overtake it.
  pc_->ReleaseCandidates();
  return {};
}

void Session::AddICE(std::string_view payload) {
  auto c = webrtc::ParseICECandidateInit(payload);
  if (!c || c->Candidate.empty()) return;
  if (auto st = pc_->AddICECandidate(*c); !st) log::Sessionf(SID, "ice: {}", st.error());
}

void Session::rtcpLoop(std::shared_ptr<webrtc::RTPSender> sender) {
  for (;;) {
    auto pkts = sender->ReadRTCP();
    if (!pkts) return;
    bool want = false;
    for (const auto& p : *pkts) {
      if (p.Type == webrtc::RTCPType::PictureLossIndication || p.Type == webrtc::RTCPType::FullIntraRequest)
        want = true;
    }
    if (want) {
      std::lock_guard lock(mu_);
      want_key_ = true;
    }
  }
}

void Session::Close() {
  bool was_authed;
  std::shared_ptr<InputWorker> input;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    was_authed = authed_;
    input = std::move(input_);
  }
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // The viewer's input ends here, and what it holds down goes up.
  if (input) input->Stop();
  if (opt_.Seat) opt_.Seat->Release();
  if (pc_) pc_->Close();
  if (opt_.OnClosed) opt_.OnClosed(SID, was_authed);
}

void Session::after(std::chrono::milliseconds d, std::function<void(Session&)> fn) {
  std::weak_ptr<Session> weak = weak_from_this();
  auto run = [weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  };
  if (opt_.After) {
    opt_.After(d, std::move(run));
    return;
  }
  startThread([this, d, run = std::move(run)] {
    if (waitTick(d)) run();
  });
}

void Session::connectDeadline() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || connected_) return;
  }
  log::Sessionf(SID, "not connected after {}, closing", durationText(opt_.ConnectDeadline));
  closeAsync();
}

void Session::admitDeadline() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || authed_) return;
  }
  if (awaitingApproval()) {
    // The local user is being asked; look again one period later.
    after(opt_.AdmitDeadline, [](Session& s) { s.admitDeadline(); });
    return;
  }
  log::Sessionf(SID, "not admitted after {}, closing", durationText(opt_.AdmitDeadline));
  closeAsync();
}

void Session::closeAsync() {
  startThread([this] { Close(); });
}

// An earlier close ends the wait.
void Session::closeAfter(std::chrono::milliseconds delay) {
  startThread([this, delay] {
    if (waitTick(delay)) Close();
  });
}

std::string Session::ViewerAddr() {
  if (transportName() == "webrtc" && pc_) {
    auto pair = pc_->SelectedCandidatePair();
    if (pair && pair->Remote.Type != webrtc::CandidateType::Relay && !pair->Remote.Address.empty())
      return pair->Remote.Address;
  }
  return opt_.ViewerIP;
}

std::pair<ViewerInfo, std::string> Session::ViewerDetail() {
  std::lock_guard lock(mu_);
  return {vinfo_, vicon_};
}

bool Session::isAuthed() {
  std::lock_guard lock(mu_);
  return authed_;
}

bool Session::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string Session::viewerName() {
  std::lock_guard lock(mu_);
  return vname_.empty() ? Viewer : vname_;
}

bool Session::isRelay() {
  if (transportName() == "relay") return true;
  if (!pc_) return false;
  auto pair = pc_->SelectedCandidatePair();
  return pair && (pair->Local.Type == webrtc::CandidateType::Relay || pair->Remote.Type == webrtc::CandidateType::Relay);
}

bool Session::useH264() {
  std::lock_guard lock(mu_);
  return use_h264_;
}

bool Session::takeWantKey() {
  std::lock_guard lock(mu_);
  bool w = want_key_;
  want_key_ = false;
  return w;
}

Quality Session::quality() {
  std::lock_guard lock(mu_);
  return quality_;
}

capture::Meta Session::meta() {
  std::lock_guard lock(mu_);
  return meta_;
}

void Session::setMeta(const capture::Meta& m) {
  std::lock_guard lock(mu_);
  meta_ = m;
}

void Session::sendCtrl(const OrderedJson& msg) {
  std::shared_ptr<Channel> ctrl;
  {
    std::lock_guard lock(mu_);
    ctrl = ctrl_;
  }
  std::string text = jsonMarshal(msg);
  if (ctrl) (void)ctrl->SendText(text);
}

std::vector<Peer> Session::peers() {
  if (opt_.Peers) return opt_.Peers(SID);
  return {Peer{viewerName(), Viewer, 0, true, allow(kPermInput)}};
}

void Session::SetPerm(const Perm& p) {
  perm_bits_.store(PermBits(p));
  OrderedJson msg;
  msg["t"] = "perm";
  msg["input"] = p.Input;
  msg["clip"] = p.Clip;
  msg["files"] = p.Files;
  sendCtrl(msg);
}

void Session::SendPeers(const std::vector<Peer>& list) {
  if (!isAuthed()) return;
  OrderedJson msg;
  msg["t"] = "peers";
  msg["viewers"] = list.size();
  msg["peers"] = ToJson(list);
  sendCtrl(msg);
}

// ---- admission ----

OrderedJson Session::challengeMsg() {
  Bytes nonce = crypto::RandomBytes(32);
  {
    std::lock_guard lock(mu_);
    nonce_ = nonce;
  }
  session::Keys keys = opt_.Keys ? opt_.Keys() : session::Keys{};
  auto salt = [](const Bytes& s) { return Base64Encode(s.empty() ? Bytes(16, 0) : s); };
  OrderedJson msg;
  msg["t"] = "challenge";
  msg["nonce"] = Base64Encode(nonce);
  msg["auto_salt"] = salt(keys.AutoSalt);
  msg["fixed_salt"] = salt(keys.FixedSalt);
  msg["iters"] = kPasscodeIterations;
  msg["name"] = opt_.Name;
  msg["transport"] = transportName();
  msg["can_ask"] = opt_.AllowAsk;
  {
    std::lock_guard lock(mu_);
    msg["host_fp"] = host_fp_;
  }
  return msg;
}

void Session::sendChallenge() {
  if (opt_.Limiter) {
    auto [locked, left] = opt_.Limiter->Locked();
    if (locked) {
      OrderedJson msg;
      msg["t"] = "locked";
      msg["retry_sec"] = RetrySeconds(left);
      sendCtrl(msg);
      return;
    }
  }
  sendCtrl(challengeMsg());
}

void Session::verifyAuth(const CtrlMsg& m) {
  Bytes nonce;
  std::string viewer_key, host_key;
  {
    std::lock_guard lock(mu_);
    if (!m.VName.empty()) vname_ = m.VName;
    if (m.VInfo) vinfo_ = *m.VInfo;
    if (m.VIcon.starts_with("data:image/") && m.VIcon.size() <= kMaxIconBytes) vicon_ = m.VIcon;
    nonce = nonce_;
    viewer_key = viewer_fp_;
    host_key = host_fp_;
  }
  auto sendLocked = [this](int secs) {
    OrderedJson msg;
    msg["t"] = "locked";
    msg["retry_sec"] = secs;
    sendCtrl(msg);
  };
  if (opt_.Limiter) {
    auto [locked, left] = opt_.Limiter->Locked();
    if (locked) {
      sendLocked(RetrySeconds(left));
      return;
    }
  }
  Bytes binding = BindingText(nonce, viewer_key, host_key);

  // An answer without a challenge proves nothing and counts as a failure.
  bool ok = false;
  if (!nonce.empty()) {
    session::Keys keys = opt_.Keys ? opt_.Keys() : session::Keys{};
    if (!keys.AutoKey.empty() && !m.A.empty()) ok = checkMAC(keys.AutoKey, binding, m.A);
    if (!ok && !keys.FixedKey.empty() && !m.F.empty()) ok = checkMAC(keys.FixedKey, binding, m.F);
    if (!ok && !m.Key.empty() && !m.Sig.empty() && opt_.Controllers) {
      if (auto label = checkController(opt_.Controllers(), m.Key, m.Sig, binding)) {
        ok = true;
        {
          std::lock_guard lock(mu_);
          if (vname_.empty()) vname_ = *label;
        }
        log::Sessionf(SID, "controller key accepted ({})", *label);
      }
    }
  }

  // Counting and admitting are one step of the limiter, so that a lock-out
  // reached by another session in the meantime also holds for this proof.
  AuthLimiter::Verdict v{ok ? AuthLimiter::Verdict::Kind::Admit : AuthLimiter::Verdict::Kind::Failed,
                         ok ? 0 : kMaxAuthFailures, 0};
  if (opt_.Limiter) v = opt_.Limiter->Decide(ok);
  switch (v.kind) {
    case AuthLimiter::Verdict::Kind::Admit:
      acceptViewer(viewer_key, m);
      return;
    case AuthLimiter::Verdict::Kind::Failed: {
      log::Sessionf(SID, "auth failed from {} (remaining {})", Viewer, v.remaining);
      OrderedJson msg;
      msg["t"] = "auth_fail";
      msg["remaining"] = v.remaining;
      sendCtrl(msg);
      closeAfter(kFailedAuthCloseDelay);
      return;
    }
    case AuthLimiter::Verdict::Kind::Locked:
      if (!v.started) {
        // Another session's failure locked the agent while this proof was
        // checked: refused like any attempt during a lock-out, not counted,
        // and the session stays open.
        sendLocked(v.retry_sec);
        return;
      }
      log::Sessionf(SID, "auth failed from {} (remaining {})", Viewer, 0);
      log::Sessionf(SID, "パスコードの失敗が続いたので {} のあいだ接続を受け付けません", "10m0s");
      sendLocked(v.retry_sec);
      closeAfter(kFailedAuthCloseDelay);
      return;
  }
}

bool Session::acceptViewer(const std::string& viewer_key, const CtrlMsg& m) {
  bool closed = false;
  bool h264;
  {
    // Checking and marking admission is one step: a passcode and the local
    // user's approval may arrive together, and only one of them admits.
    std::lock_guard lock(mu_);
    if (closed_) {
      closed = true;
    } else if (authed_) {
      return false;
    } else {
      bind_remote_ = viewer_key;
      authed_ = true;
    }
    h264 = use_h264_;
  }
  if (closed) {
    log::Sessionf(SID, "もう切れているので通しません");
    return false;
  }
  if (opt_.Seat) opt_.Seat->Release();
  log::Sessionf(SID, "authenticated viewer {} (video={})", Viewer, h264 ? "h264" : "jpeg");
  if (opt_.OnAuthed) opt_.OnAuthed(SID, viewerName());

  std::string audio_mode;
  AudioConfig audio_cfg;
  {
    std::lock_guard lock(mu_);
    audio_mode = audio_track_ ? "opus" : "none";
    audio_cfg = audio_cfg_;
  }
  std::vector<Peer> list = peers();
  const KeyboardLayoutReport layout = opt_.Services->KeyboardLayout();
  auto monitors = capture::ListMonitors(opt_.Services->Capture());
  OrderedJson mons = OrderedJson::array();
  for (const auto& mon : monitors) {
    OrderedJson j;
    j["id"] = mon.ID;
    j["name"] = mon.Name;
    j["x"] = mon.X;
    j["y"] = mon.Y;
    j["w"] = mon.W;
    j["h"] = mon.H;
    j["primary"] = mon.Primary;
    mons.push_back(std::move(j));
  }

  OrderedJson msg;
  msg["t"] = "auth_ok";
  msg["name"] = opt_.Name;
  msg["platform"] = opt_.Platform;
  msg["layout"] = layout.Layout;
  msg["layout_name"] = layout.Name;
  msg["version"] = opt_.Version;
  msg["monitors"] = std::move(mons);
  msg["quality"] = ToJson(quality());
  msg["video"] = h264 ? "h264" : "jpeg";
  msg["audio"] = audio_mode;
  msg["audio_cfg"] = ToJson(audio_cfg);
  msg["viewers"] = list.size();
  msg["peers"] = ToJson(list);
  msg["perm"] = ToJson(perm());
  sendCtrl(msg);

  maybeStartStream();
  return true;
}

// ---- control messages ----

void Session::handleCtrl(std::string_view text) {
  auto m = DecodeCtrlMsg(text);
  if (!m) return;
  if (!isAuthed()) {
    if (m->T == "auth") verifyAuth(*m);
    return;
  }
  if (m->T == "bye") {
    closeAsync();
  } else if (m->T == "select") {
    grabber_->Select(m->Mode, static_cast<int>(std::clamp<int64_t>(m->ID, -1, INT32_MAX)));
    std::lock_guard lock(mu_);
    want_key_ = true;
  } else if (m->T == "quality") {
    std::lock_guard lock(mu_);
    if (m->FPS >= 1 && m->FPS <= 60) quality_.FPS = static_cast<int>(m->FPS);
    if (m->Scale > 0 && m->Scale <= 1) quality_.Scale = m->Scale;
    if (m->Q >= 1 && m->Q <= 100) quality_.Q = static_cast<int>(m->Q);
    if (m->Kbps >= 200 && m->Kbps <= 50000) quality_.Kbps = static_cast<int>(m->Kbps);
  } else if (m->T == "still") {
    // Negative sizes reach to the left of and above the point. Each value is
    // brought into 32 bits first, so the sums cannot overflow.
    auto c32 = [](int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); };
    const int64_t x = c32(m->X), y = c32(m->Y), w = c32(m->W), h = c32(m->H);
    auto clampi = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
    requestStill(clampi(std::min(x, x + w)), clampi(std::min(y, y + h)), clampi(std::max(x, x + w)),
                 clampi(std::max(y, y + h)));
  } else if (m->T == "keyframe") {
    std::lock_guard lock(mu_);
    want_key_ = true;
  }
}

void Session::handleInput(std::string_view text) {
  if (!isAuthed() || !allow(kPermInput) || !injector_) return;
  auto ev = input::ParseEvent(text);
  if (!ev) return;
  if (ev->T == "text") {
    if (size_t n = cutText(ev->S, kMaxTextChars); n > kMaxTextChars)
      log::Sessionf(SID, "text input of {} characters cut to {}", n, kMaxTextChars);
  }
  capture::Meta m = meta();
  if (m.W > 0 && m.H > 0) {
    ev->X = m.Origin.x + static_cast<double>(m.SrcW) * ev->X / m.W;
    ev->Y = m.Origin.y + static_cast<double>(m.SrcH) * ev->Y / m.H;
  }
  // Events are applied in order on the session's input worker, never on the
  // thread that delivers them.
  std::shared_ptr<InputWorker> worker;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!input_) input_ = std::make_shared<InputWorker>(injector_, SID);
    worker = input_;
  }
  worker->Push(std::move(*ev));
}

}  // namespace orv::session
