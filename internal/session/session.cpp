#include "internal/session/session.h"

#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/log.h"

namespace orv::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kFailedAuthCloseDelay = 400ms;
// Characters of one "text" input event; longer texts are cut.
constexpr size_t kMaxTextChars = 4096;

// A viewer's data channel used as an outbound channel.
class ChannelLink final : public Channel {
 public:
  explicit ChannelLink(std::shared_ptr<webrtc::DataChannel> dc) : dc_(std::move(dc)) {}
  uint64_t BufferedAmount() override { return dc_->BufferedAmount(); }
  Status Send(ByteView data) override { return dc_->Send(data); }
  Status SendText(std::string_view text) override { return dc_->SendText(text); }

 private:
  std::shared_ptr<webrtc::DataChannel> dc_;
};

// "30s", or "250ms" for what is not whole seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Cuts UTF-8 text after max characters; returns the number of characters it had.
size_t CutText(std::string& s, size_t max) {
  size_t chars = 0, cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max) cut = i;
    ++chars;
  }
  if (chars > max) s.resize(cut);
  return chars;
}

std::string_view TextOf(const webrtc::DataChannelMessage& m) {
  return std::string_view(reinterpret_cast<const char*>(m.Data.data()), m.Data.size());
}

}  // namespace

// ---- the built-in subsystems ----
// Each holds its session by reference: the session owns the dispatcher that
// owns them.

// "bye", "select", "quality", "still", "keyframe".
class Session::ViewControl final : public Subsystem {
 public:
  explicit ViewControl(Session& s) : s_(s) {}
  std::vector<std::string> ControlTypes() const override { return {"bye", "select", "quality", "still", "keyframe"}; }
  void OnControl(const std::string& type, std::string_view text) override {
    auto m = DecodeCtrlMsg(text);
    if (!m) return;
    if (type == "bye") {
      s_.CloseSoon();
    } else if (type == "select") {
      s_.grabber_->Select(m->Mode, static_cast<int>(std::clamp<int64_t>(m->ID, -1, INT32_MAX)));
      s_.key_frame_.Set();
    } else if (type == "quality") {
      s_.SetQuality(*m);
    } else if (type == "still") {
      // Negative sizes reach to the left of and above the point. Each value
      // is brought into 32 bits first, so the sums cannot overflow.
      auto c32 = [](int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); };
      const int64_t x = c32(m->X), y = c32(m->Y), w = c32(m->W), h = c32(m->H);
      auto clampi = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
      s_.stills_->Request(clampi(std::min(x, x + w)), clampi(std::min(y, y + h)), clampi(std::max(x, x + w)),
                          clampi(std::max(y, y + h)));
    } else if (type == "keyframe") {
      s_.key_frame_.Set();
    }
  }

 private:
  Session& s_;
};

class Session::InputChannel final : public Subsystem {
 public:
  explicit InputChannel(Session& s) : s_(s) {}
  std::vector<std::string> ChannelLabels() const override { return {"input"}; }
  void OnChannel(const std::string&, const std::shared_ptr<webrtc::DataChannel>& dc) override {
    std::weak_ptr<Session> weak = s_.weak_from_this();
    dc->OnMessage([weak](const webrtc::DataChannelMessage& m) {
      if (!m.IsString) return;
      if (auto self = weak.lock(); self && !self->DropOversized("input", true, m.Data.size())) self->OnInput(TextOf(m));
    });
  }

 private:
  Session& s_;
};

class Session::VideoChannel final : public Subsystem {
 public:
  explicit VideoChannel(Session& s) : s_(s) {}
  std::vector<std::string> ChannelLabels() const override { return {"video"}; }
  void OnChannel(const std::string&, const std::shared_ptr<webrtc::DataChannel>& dc) override {
    s_.SetVideo(std::make_shared<ChannelLink>(dc));
    std::weak_ptr<Session> weak = s_.weak_from_this();
    dc->OnOpen([weak] {
      if (auto self = weak.lock()) self->maybeStartStream();
    });
  }

 private:
  Session& s_;
};

// The "file" channel: each of its messages goes to the agent's file service
// while the viewer is admitted and holds the files right; otherwise it is
// dropped. The channel is a scope of its own in the service, ended (its
// downloads joined, its unfinished uploads deleted) when the session stops.
class Session::FileChannel final : public Subsystem {
 public:
  FileChannel(Session& s, std::shared_ptr<files::Service> svc) : s_(s), svc_(std::move(svc)) {}
  ~FileChannel() override { Stop(); }

  std::vector<std::string> ChannelLabels() const override { return {"file"}; }
  // One message of the relay's file channel (the caller checked admission
  // and the right). The relay's channel is a scope of its own, opened with
  // its first message.
  void OnRelayMessage(const std::shared_ptr<RelayConn>& relay, bool binary, ByteView data) {
    if (!svc_) return;
    std::shared_ptr<RelayChannel> out;
    files::ChannelId ch = 0;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (!relay_out_) {
        // Replies stop with the right; the session outlives every download
        // (Stop joins them).
        relay_out_ = std::make_shared<RelayChannel>(relay, kRelayFile, [&s = s_] { return s.Allowed(kPermFiles); });
        relay_ch_ = svc_->OpenChannel();
      }
      out = relay_out_;
      ch = relay_ch_;
    }
    std::shared_ptr<files::Sender> sender = out;
    if (binary) {
      svc_->HandleBinary(ch, sender, data);
    } else {
      svc_->HandleText(ch, sender, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
  }
  void OnChannel(const std::string&, const std::shared_ptr<webrtc::DataChannel>& dc) override {
    if (!svc_) {
      dc->OnMessage([](const webrtc::DataChannelMessage&) {});
      return;
    }
    auto link = std::make_shared<Link>(dc, s_, svc_);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      link->ch = svc_->OpenChannel();
      links_.push_back(link);
    }
    // The channel's handlers hold the link weakly: the link holds the channel.
    std::weak_ptr<Session> weak = s_.weak_from_this();
    std::weak_ptr<Link> weak_link = link;
    dc->OnMessage([weak, weak_link](const webrtc::DataChannelMessage& m) {
      auto self = weak.lock();
      auto link = weak_link.lock();
      if (!self || !link || !self->Authed() || !self->Allowed(kPermFiles)) return;
      if (self->DropOversized("file", m.IsString, m.Data.size())) return;
      if (m.IsString) {
        link->service->HandleText(link->ch, link, TextOf(m));
      } else {
        link->service->HandleBinary(link->ch, link, m.Data);
      }
    });
    dc->OnClose([weak_link] {
      if (auto link = weak_link.lock()) link->closed = true;
    });
  }
  // A withdrawn files right ends the viewer's transfers at once: its
  // downloads stop and its unfinished uploads, whose further chunks would be
  // dropped, are deleted rather than left half written until the session ends.
  void OnRightsChanged() override {
    if (!svc_ || s_.Allowed(kPermFiles)) return;
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(mu_);
      links = links_;
    }
    for (const auto& l : links) svc_->EndTransfers(l->ch);
    std::optional<files::ChannelId> relay_ch;
    {
      std::lock_guard lock(mu_);
      if (relay_out_) relay_ch = relay_ch_;
    }
    if (relay_ch) svc_->EndTransfers(*relay_ch);
  }
  void Stop() override {
    std::vector<std::shared_ptr<Link>> links;
    std::optional<files::ChannelId> relay_ch;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      links.swap(links_);
      if (relay_out_) relay_ch = relay_ch_;
      relay_out_.reset();
    }
    for (const auto& l : links) {
      l->closed = true;
      svc_->CloseChannel(l->ch);
    }
    if (relay_ch) svc_->CloseChannel(*relay_ch);
  }

 private:
  // The channel as the service's Sender. Usable ends a running download when
  // the channel closes or the files right is withdrawn; the session outlives
  // every download, which Stop joins.
  struct Link final : files::Sender {
    Link(std::shared_ptr<webrtc::DataChannel> d, Session& s, std::shared_ptr<files::Service> svc)
        : dc(std::move(d)), session(s), service(std::move(svc)) {}
    uint64_t BufferedAmount() override { return dc->BufferedAmount(); }
    Status Send(ByteView data) override { return dc->Send(data); }
    Status SendText(std::string_view text) override { return dc->SendText(text); }
    bool Usable() override { return !closed && dc->IsOpen() && session.Allowed(kPermFiles); }

    std::shared_ptr<webrtc::DataChannel> dc;
    Session& session;
    const std::shared_ptr<files::Service> service;
    files::ChannelId ch = 0;
    std::atomic<bool> closed{false};
  };

  Session& s_;
  const std::shared_ptr<files::Service> svc_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Link>> links_;
  std::shared_ptr<RelayChannel> relay_out_;  // the relay's file channel, once used
  files::ChannelId relay_ch_ = 0;
};

// ---- life ----

Session::Session(std::string sid, std::string viewer, std::shared_ptr<Signaler> sig, Options opt,
                 std::string transport, std::shared_ptr<RelayConn> relay)
    : SID(std::move(sid)),
      Viewer(std::move(viewer)),
      sig_(std::move(sig)),
      opt_(std::move(opt)),
      transport_(std::move(transport)),
      relay_(std::move(relay)) {}

// Every thread of the session holds it until its body returns, so by now they
// have all finished and only need joining. The one that let go of the session
// last may be this very thread: the layer's teardown thread joins it.
Session::~Session() {
  // A session dropped without Close still ends what its subsystems run
  // while its own state is whole (no-op after Close).
  dispatcher_.StopAll();
  std::vector<Worker> ws;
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
  std::shared_ptr<Session> s(
      new Session(std::move(sid), std::move(viewer), std::move(sig), std::move(opt), "", nullptr));
  Session& me = *s;
  me.pc_ = *pc;
  if (auto st = Init(me); !st) {
    me.pc_->Close();
    return Fail(st.error());
  }
  for (const auto& m : capture::ListMonitors(me.opt_.Services->Capture())) {
    if (m.Primary) me.grabber_->Select("single", m.ID);
  }

  // The peer connection outlives no session: handlers hold the session weakly.
  std::weak_ptr<Session> weak = s;
  me.pc_->OnICECandidate([weak](const webrtc::ICECandidateInit& c) {
    if (auto self = weak.lock()) {
      OrderedJson payload = OrderedJson::parse(DumpCompact(webrtc::ToJson(c)));
      self->sig_->Send(self->Viewer, "ice", self->SID, payload);
    }
  });
  me.pc_->OnConnectionStateChange([weak](webrtc::PeerConnectionState st) {
    if (auto self = weak.lock()) self->OnStateChange(st);
  });
  me.pc_->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> dc) {
    if (auto self = weak.lock()) self->OnDataChannel(dc);
  });
  return s;
}

Result<std::shared_ptr<Session>> Session::NewRelay(std::string sid, std::string viewer,
                                                   std::shared_ptr<RelayConn> relay, Options opt) {
  if (!relay) return Fail("session: no relay connection");
  if (opt.Quality.Kbps < 1) opt.Quality.Kbps = 6000;
  std::shared_ptr<Session> s(
      new Session(std::move(sid), std::move(viewer), nullptr, std::move(opt), "relay", relay));
  Session& me = *s;
  // The grabber stays on monitor 0, whichever is primary.
  if (auto st = Init(me); !st) return Fail(st.error());
  me.admission_->SetFingerprints("", relay->PublicKey());
  me.ctrl_ = std::make_shared<RelayChannel>(relay, kRelayCtrl);
  me.video_ = std::make_shared<RelayChannel>(relay, kRelayVideo);
  return s;
}

Status Session::Init(Session& me) {
  me.quality_ = me.opt_.Quality;
  if (!me.opt_.Services) me.opt_.Services = NewPlatformServices(nullptr);
  me.injector_ = me.opt_.Services->Input();
  me.grabber_ = std::make_unique<capture::Grabber>(&me.opt_.Services->Capture());

  me.admission_ = std::make_unique<Admission>(AdmissionConfig{me.SID, me.Viewer, me.opt_.Name, me.TransportName(),
                                                              me.opt_.AllowAsk, me.opt_.Keys, me.opt_.Limiter,
                                                              me.opt_.Controllers});
  // The parts hold the session by reference; they run on its threads, which
  // hold the session.
  auto send = [&me](const OrderedJson& msg) { me.SendCtrl(msg); };
  me.reporter_ = std::make_unique<CursorStats>(me.injector_, me.geometry_, send, [&me] { return me.Relay(); });
  me.stills_ = std::make_unique<Stills>(
      *me.grabber_, me.geometry_, me.stop_, send, [&me] { return me.video(); },
      [&me](std::function<void()> body) { me.StartSessionThread(std::move(body)); });

  me.file_channel_ = std::make_shared<FileChannel>(me, me.opt_.Files);
  std::vector<std::shared_ptr<Subsystem>> subs{std::make_shared<ViewControl>(me), std::make_shared<InputChannel>(me),
                                               std::make_shared<VideoChannel>(me), me.file_channel_};
  for (const auto& f : me.opt_.Subsystems) subs.push_back(f(me));
  for (auto& sub : subs) {
    if (!sub) continue;
    if (auto st = me.dispatcher_.Add(std::move(sub)); !st) return Fail(st.error().wrap("session"));
  }
  return {};
}

void Session::OnStateChange(webrtc::PeerConnectionState st) {
  log::Sessionf(SID, "connection {}", webrtc::StateName(st));
  if (st == webrtc::PeerConnectionState::Connected) {
    bool first;
    {
      std::lock_guard lock(mu_);
      first = !connected_;
      connected_ = true;
    }
    if (first) after(opt_.AdmitDeadline, [](Session& s) { s.AdmitDeadline(); });
  }
  if (st == webrtc::PeerConnectionState::Disconnected || st == webrtc::PeerConnectionState::Failed ||
      st == webrtc::PeerConnectionState::Closed) {
    CloseSoon();
  }
}

void Session::OnDataChannel(const std::shared_ptr<webrtc::DataChannel>& dc) {
  if (dc->Label() != "ctrl") {
    (void)dispatcher_.OpenChannel(dc);
    return;
  }
  {
    std::lock_guard lock(mu_);
    ctrl_ = std::make_shared<ChannelLink>(dc);
  }
  std::weak_ptr<Session> weak = weak_from_this();
  dc->OnOpen([weak] {
    if (auto self = weak.lock()) self->SendCtrl(self->admission_->Opening());
  });
  dc->OnMessage([weak](const webrtc::DataChannelMessage& m) {
    if (!m.IsString) return;
    if (auto self = weak.lock(); self && !self->DropOversized("ctrl", true, m.Data.size())) self->OnCtrl(TextOf(m));
  });
}

Status Session::HandleOffer(std::string_view offer_sdp) {
  after(opt_.ConnectDeadline, [](Session& s) { s.ConnectDeadline(); });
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
        use_h264_ = true;
      }
      StartSessionThread([this, snd = *sender] { RtcpLoop(snd); });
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
  // Both ends' certificate fingerprints, taken once the answer is set: the
  // stack's descriptions cannot be read from its own callback threads.
  admission_->SetFingerprints(fingerprint(offer_sdp), fingerprint(local));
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

void Session::RtcpLoop(std::shared_ptr<webrtc::RTPSender> sender) {
  for (;;) {
    auto pkts = sender->ReadRTCP();
    if (!pkts) return;
    for (const auto& p : *pkts) {
      if (p.Type == webrtc::RTCPType::PictureLossIndication || p.Type == webrtc::RTCPType::FullIntraRequest)
        key_frame_.Set();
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
  stop_.Stop();
  // A request still waiting for the local user is withdrawn; its waiter
  // wakes, sees the session stopped and sends nothing.
  if (opt_.Asks) {
    std::shared_ptr<AskEntry> ask;
    {
      std::lock_guard lock(mu_);
      ask = ask_;
    }
    if (ask) opt_.Asks->EndAsk(ask);
  }
  // The viewer's input ends here, and what it holds down goes up.
  if (input) input->Stop();
  dispatcher_.StopAll();
  if (opt_.Seat) opt_.Seat->Release();
  if (pc_) pc_->Close();
  if (relay_) relay_->Close();
  if (opt_.OnClosed) opt_.OnClosed(SID, was_authed);
}

void Session::CloseSoon() {
  StartSessionThread([this] { Close(); });
}

// An earlier close ends the wait.
void Session::CloseAfter(std::chrono::milliseconds delay) {
  StartSessionThread([this, delay] {
    if (stop_.Wait(delay)) Close();
  });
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
  StartSessionThread([this, d, run = std::move(run)] {
    if (stop_.Wait(d)) run();
  });
}

void Session::ConnectDeadline() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || connected_) return;
  }
  log::Sessionf(SID, "not connected after {}, closing", DurationText(opt_.ConnectDeadline));
  CloseSoon();
}

void Session::AdmitDeadline() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || authed_) return;
  }
  if (AwaitingApproval()) {
    // The local user is being asked; look again one period later.
    after(opt_.AdmitDeadline, [](Session& s) { s.AdmitDeadline(); });
    return;
  }
  log::Sessionf(SID, "not admitted after {}, closing", DurationText(opt_.AdmitDeadline));
  CloseSoon();
}

void Session::StartSessionThread(std::function<void()> body) {
  auto self = shared_from_this();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(threads_mu_);
    // Threads that have finished are joined as new ones start, so a long
    // session (stills, delayed closes) does not pile them up.
    std::erase_if(threads_, [&](Worker& w) {
      if (!w.done->load()) return false;
      ended.push_back(std::move(w.thread));
      return true;
    });
    threads_.push_back(Worker{std::thread([self, body = std::move(body), done] {
                                body();
                                done->store(true);
                              }),
                              done});
  }
  // They have only their captures left to drop, and none holds the last
  // reference to the session (this caller holds one).
  for (auto& t : ended) t.join();
}

void Session::WaitStopped() {
  const auto me = std::this_thread::get_id();
  for (;;) {
    std::vector<Worker> ws;
    {
      std::lock_guard lock(threads_mu_);
      ws.swap(threads_);
      // Called from one of the session's own threads: that one stays for
      // the destructor.
      auto self = std::find_if(ws.begin(), ws.end(), [&](const Worker& w) { return w.thread.get_id() == me; });
      if (self != ws.end()) {
        threads_.push_back(std::move(*self));
        ws.erase(self);
      }
    }
    if (ws.empty()) return;
    for (auto& w : ws) w.thread.join();
  }
}

// ---- observers ----

std::string Session::ViewerAddr() {
  if (TransportName() == "webrtc" && pc_) {
    auto pair = pc_->SelectedCandidatePair();
    if (pair && pair->Remote.Type != webrtc::CandidateType::Relay && !pair->Remote.Address.empty())
      return pair->Remote.Address;
  }
  return opt_.ViewerIP;
}

std::pair<ViewerInfo, std::string> Session::ViewerDetail() { return admission_->Detail(); }

bool Session::Authed() {
  std::lock_guard lock(mu_);
  return authed_;
}

bool Session::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string Session::ViewerName() { return admission_->ViewerName(Viewer); }

bool Session::Relay() {
  if (TransportName() == "relay") return true;
  if (!pc_) return false;
  auto pair = pc_->SelectedCandidatePair();
  return pair && (pair->Local.Type == webrtc::CandidateType::Relay || pair->Remote.Type == webrtc::CandidateType::Relay);
}

VideoMode Session::Video() {
  std::lock_guard lock(mu_);
  return use_h264_ ? VideoMode::H264 : VideoMode::Jpeg;
}

Quality Session::CurrentQuality() {
  std::lock_guard lock(mu_);
  return quality_;
}

std::vector<Peer> Session::Peers() {
  if (opt_.Peers) return opt_.Peers(SID);
  return {Peer{ViewerName(), Viewer, 0, true, Allowed(kPermInput)}};
}

void Session::SendCtrl(const OrderedJson& msg) {
  std::shared_ptr<Channel> ctrl;
  {
    std::lock_guard lock(mu_);
    ctrl = ctrl_;
  }
  // Until the relay is keyed the viewer reads plain text there.
  if (relay_ && !relay_->Keyed()) {
    (void)relay_->SendPlain(DumpCompact(msg));
    return;
  }
  if (ctrl) (void)ctrl->SendText(DumpCompact(msg));
}

SessionContext::AudioSink Session::AudioOut() const {
  if (!relay_) return SessionContext::AudioOut();
  // Channel 5: the frame's length in milliseconds, then the Opus packet.
  return [relay = relay_](ByteView packet, int frame_ms) {
    Bytes msg;
    msg.reserve(packet.size() + 1);
    msg.push_back(static_cast<uint8_t>(std::clamp(frame_ms, 0, 255)));
    msg.insert(msg.end(), packet.begin(), packet.end());
    (void)relay->Send(kRelayAudio, kRelayBinary, msg);
  };
}

bool Session::AudioOnAdmission() const {
  if (relay_) return opt_.Audio;
  return SessionContext::AudioOnAdmission();
}

std::shared_ptr<webrtc::TrackLocalStaticSample> Session::AudioTrack() const {
  std::lock_guard lock(mu_);
  return audio_track_;
}

void Session::SetPerm(const Perm& p) {
  perm_bits_.store(PermBits(p));
  if (!p.Input) {
    // Input already queued is not applied after the withdrawal, and what the
    // viewer holds down goes up; a new worker starts with the next event once
    // the right is back.
    std::shared_ptr<InputWorker> input;
    {
      std::lock_guard lock(mu_);
      input = std::move(input_);
    }
    if (input) input->Stop();
  }
  dispatcher_.RightsChanged();
  OrderedJson msg;
  msg["t"] = "perm";
  msg["input"] = p.Input;
  msg["clip"] = p.Clip;
  msg["files"] = p.Files;
  SendCtrl(msg);
}

void Session::SendPeers(const std::vector<Peer>& list) {
  if (!Authed()) return;
  OrderedJson msg;
  msg["t"] = "peers";
  msg["viewers"] = list.size();
  msg["peers"] = ToJson(list);
  SendCtrl(msg);
}

// ---- admission ----

void Session::OnAuth(std::string_view text) {
  auto m = DecodeAuthMsg(text);
  if (!m) return;
  auto v = admission_->Verify(*m);
  if (v.kind == Admission::Verdict::Kind::Admit) {
    Admit(v.viewer_key, m->H264);
    return;
  }
  SendCtrl(v.reply);
  if (v.close_later) CloseAfter(kFailedAuthCloseDelay);
}

bool Session::Admit() { return Admit(relay_ ? std::string() : admission_->ViewerFingerprint(), false); }

bool Session::Admit(const std::string& viewer_key, bool want_h264) {
  // A passcode and the local user's approval may arrive together: only one
  // of them admits, and on the relay only that one derives the ciphers.
  std::lock_guard admitting(admit_mu_);
  {
    std::lock_guard lock(mu_);
    if (authed_) return false;
    if (closed_) {
      log::Sessionf(SID, "もう切れているので通しません");
      return false;
    }
  }
  if (relay_) {
    if (viewer_key.empty()) {
      log::Sessionf(SID, "relay なのに相手の鍵が無い");
      CloseSoon();
      return false;
    }
    if (auto st = relay_->Derive(viewer_key, Base64Encode(admission_->Nonce())); !st) {
      log::Sessionf(SID, "relay key exchange: {}", st.error());
      CloseSoon();
      return false;
    }
  }
  bool h264;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      log::Sessionf(SID, "もう切れているので通しません");
      return false;
    }
    authed_ = true;
    bind_remote_ = viewer_key;
    if (relay_ && want_h264 && opt_.Video != VideoMode::Jpeg) use_h264_ = true;
    h264 = use_h264_;
  }
  if (opt_.Seat) opt_.Seat->Release();
  // A question to the local user that the admission made moot is withdrawn.
  if (opt_.Asks) opt_.Asks->EndAskBySID(SID);
  log::Sessionf(SID, "authenticated viewer {} (video={})", Viewer, h264 ? "h264" : "jpeg");
  if (opt_.OnAuthed) opt_.OnAuthed(SID, ViewerName());

  std::string audio_mode;
  AudioConfig audio_cfg;
  {
    std::lock_guard lock(mu_);
    audio_mode = audio_track_ || (relay_ && opt_.Audio) ? "opus" : "none";
    if (relay_ && audio_cfg_.Channels == 0) audio_cfg_ = opt_.AudioCfg;
    audio_cfg = audio_cfg_;
  }
  std::vector<Peer> list = Peers();
  const KeyboardLayoutReport layout = opt_.Services->KeyboardLayout();
  OrderedJson mons = OrderedJson::array();
  for (const auto& mon : capture::ListMonitors(opt_.Services->Capture())) {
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
  msg["quality"] = ToJson(CurrentQuality());
  msg["video"] = h264 ? "h264" : "jpeg";
  msg["audio"] = audio_mode;
  msg["audio_cfg"] = ToJson(audio_cfg);
  msg["viewers"] = list.size();
  msg["peers"] = ToJson(list);
  msg["perm"] = ToJson(CurrentPerm());
  SendCtrl(msg);

  dispatcher_.Admitted();
  maybeStartStream();
  return true;
}

// ---- approval by the local user ----

bool Session::AwaitingApproval() {
  std::shared_ptr<AskEntry> ask;
  {
    std::lock_guard lock(mu_);
    ask = ask_;
  }
  return ask && opt_.Asks && opt_.Asks->IsPending(ask);
}

void Session::OnAsk(std::string_view text) {
  auto m = DecodeCtrlMsg(text);
  if (!m) return;
  if (!opt_.AllowAsk || !opt_.Asks) {
    OrderedJson msg;
    msg["t"] = "denied";
    msg["why"] = kAskNotAccepted;
    SendCtrl(msg);
    return;
  }
  // One question at a time: a repeated "ask" while one waits neither puts a
  // second question to the local user nor starts a second waiter.
  if (AwaitingApproval()) return;
  admission_->NoteName(m->VName);
  const std::string name = ViewerName();
  log::Sessionf(SID, "{} が接続を求めています", name);
  std::shared_ptr<AskEntry> entry =
      opt_.Asks->BeginAsk(Ask{SID, name, opt_.ViewerIP, std::chrono::system_clock::now()});
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // Close has already looked for a request to withdraw.
      opt_.Asks->EndAsk(entry);
      return;
    }
    ask_ = entry;
    ask_pub_ = m->Pub;
    ask_h264_ = m->H264;
  }
  if (opt_.OnAsk) opt_.OnAsk(SID, name, opt_.ViewerIP);
  StartSessionThread([this, entry] { WaitForApproval(entry); });
}

void Session::WaitForApproval(std::shared_ptr<AskEntry> entry) {
  const AskState state = opt_.Asks->Wait(entry, opt_.AskTimeout);
  if (stop_.Stopped()) {
    opt_.Asks->EndAsk(entry);
    log::Sessionf(SID, "返事を待っている間に切れました");
    return;
  }
  opt_.Asks->EndAsk(entry);
  if (Authed()) return;
  if (state == AskState::Allowed) {
    // Admitted as by a passcode; the failed-attempt count is left alone.
    // On the relay the viewer is admitted with the key it asked with.
    std::string pub;
    bool h264;
    {
      std::lock_guard lock(mu_);
      pub = ask_pub_;
      h264 = ask_h264_;
    }
    Admit(relay_ ? pub : admission_->ViewerFingerprint(), h264);
    return;
  }
  OrderedJson msg;
  msg["t"] = "denied";
  if (state == AskState::Pending) {
    msg["why"] = kAskNoAnswer;
    msg["timeout"] = true;
  } else {
    msg["why"] = kAskRefused;
    msg["timeout"] = false;
  }
  SendCtrl(msg);
}

// ---- control messages and input ----

void Session::OnCtrl(std::string_view text) {
  auto type = ControlType(text);
  if (!type) return;
  // Before admission only "auth" counts; after it, the registered types.
  if (!Authed()) {
    if (*type == "auth") OnAuth(text);
    if (*type == "ask") OnAsk(text);
    return;
  }
  (void)dispatcher_.Dispatch(*type, text);
}

void Session::SetQuality(const CtrlMsg& m) {
  std::lock_guard lock(mu_);
  if (m.FPS >= 1 && m.FPS <= 60) quality_.FPS = static_cast<int>(m.FPS);
  if (m.Scale > 0 && m.Scale <= 1) quality_.Scale = m.Scale;
  if (m.Q >= 1 && m.Q <= 100) quality_.Q = static_cast<int>(m.Q);
  if (m.Kbps >= 200 && m.Kbps <= 50000) quality_.Kbps = static_cast<int>(m.Kbps);
}

void Session::OnInput(std::string_view text) {
  if (!Authed() || !Allowed(kPermInput) || !injector_) return;
  auto ev = input::ParseEvent(text);
  if (!ev) return;
  if (ev->T == "text") {
    if (size_t n = CutText(ev->S, kMaxTextChars); n > kMaxTextChars)
      log::Sessionf(SID, "text input of {} characters cut to {}", n, kMaxTextChars);
  }
  capture::Meta m = geometry_.Get();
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
    // The worker asks again before applying each event: a withdrawal of the
    // input right reaches events already queued. The session outlives its
    // worker (Close and SetPerm stop it).
    if (!input_)
      input_ = std::make_shared<InputWorker>(injector_, SID, InputWorker::kDefaultQueue,
                                             [this] { return Allowed(kPermInput); });
    worker = input_;
  }
  worker->Push(std::move(*ev));
}

// ---- video ----

void Session::SetVideo(std::shared_ptr<Channel> video) {
  std::lock_guard lock(mu_);
  video_ = std::move(video);
}

std::shared_ptr<Channel> Session::video() {
  std::lock_guard lock(mu_);
  return video_;
}

void Session::maybeStartStream() {
  bool h264;
  std::shared_ptr<webrtc::TrackLocalStaticSample> track;
  {
    std::lock_guard lock(mu_);
    if (!authed_ || stream_started_ || closed_ || (!video_ && !use_h264_)) return;
    stream_started_ = true;
    h264 = use_h264_;
    track = track_;
  }
  StreamContext ctx{SID,
                    *grabber_,
                    *opt_.Services,
                    stop_,
                    geometry_,
                    key_frame_,
                    *reporter_,
                    [this] { return CurrentQuality(); },
                    [this] { return video(); },
                    track};
  std::shared_ptr<VideoStream> stream = h264 ? NewH264Stream(std::move(ctx)) : NewJpegStream(std::move(ctx));
  StartSessionThread([this] { reporter_->RunCursorLoop(stop_); });
  StartSessionThread([this, stream] {
    stream->Run();
    grabber_->Close();
  });
}

// ---- the relay ----

void Session::RunRelay() {
  if (!relay_) return;
  if (auto st = relay_->WaitReady(RelayReadyWait); !st) {
    log::Sessionf(SID, "relay: peer did not arrive: {}", st.error());
  } else {
    log::Sessionf(SID, "relay: paired, sending challenge");
    // As a WebRTC viewer once connected: admitted in time or closed.
    after(opt_.AdmitDeadline, [](Session& s) { s.AdmitDeadline(); });
    SendCtrl(admission_->Opening());
    auto ended = relay_->ReadLoop([this](std::string_view text) { OnRelayText(text); },
                               [this](uint8_t ch, uint8_t flags, ByteView payload) { OnRelayFrame(ch, flags, payload); });
    // Closing the session ends the loop too; that needs no line.
    if (!ended && !Closed() && ended.error().text().find("close") == std::string::npos)
      log::Sessionf(SID, "relay: {}", ended.error());
  }
  Close();
  WaitStopped();
}

void Session::OnRelayText(std::string_view text) {
  if (DropOversized("ctrl", true, text.size())) return;
  // In plain text only the viewer's answers to the challenge count.
  auto type = ControlType(text);
  if (!type || (*type != "auth" && *type != "ask")) return;
  OnCtrl(text);
}

void Session::OnRelayFrame(uint8_t channel, uint8_t flags, ByteView payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const bool binary = (flags & kRelayBinary) != 0;
  switch (channel) {
    case kRelayCtrl:
      if (!DropOversized("ctrl", true, payload.size())) OnCtrl(text);
      return;
    case kRelayInput:
      if (!DropOversized("input", true, payload.size())) OnInput(text);
      return;
    case kRelayFile:
      if (!Authed() || !Allowed(kPermFiles) || DropOversized("file", !binary, payload.size())) return;
      file_channel_->OnRelayMessage(relay_, binary, payload);
      return;
    default:
      return;  // video and audio only go to the viewer
  }
}

}  // namespace orv::session
