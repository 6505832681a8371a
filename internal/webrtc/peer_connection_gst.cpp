// The peer connection over GStreamer's webrtcbin: one pipeline per viewer,
// with the tracks (track_gst.cpp) and the viewer's data channels
// (data_channel_gst.cpp) in it and a watchdog beside it (liveness_gst.cpp).
// No GLib main loop runs: bus messages are taken synchronously and the
// stack's signals arrive on its own threads.
//
// Threads: the owner's (the public calls), webrtcbin's "webrtc:pc" thread
// (candidates, state notifications), streaming threads (bus messages), the
// watchdog thread (Transition) and the teardown thread (Teardown).
#include <nice/agent.h>

#include "internal/base/log.h"
#include "internal/webrtc/connection_gst.h"
#include "internal/webrtc/ice_url.h"
#include "internal/webrtc/teardown_gst.h"
#include "internal/webrtc/webrtcbin_glue.h"

#include <gst/webrtc/nice/nice.h>

namespace orv::webrtc {

State::State(const Configuration& c)
    : cfg(c), clock(c.clock ? *c.clock : SystemClock()), liveness(c.timeouts, clock) {}

// Forward-only state changes, reported once each.
void State::Transition(PeerConnectionState next, std::string_view why) {
  {
    std::lock_guard lk(mu);
    auto cur = state;
    if (cur == next) return;
    bool terminal = cur == PeerConnectionState::Failed || cur == PeerConnectionState::Closed;
    if (terminal) return;
    if (cur == PeerConnectionState::Disconnected && next != PeerConnectionState::Failed &&
        next != PeerConnectionState::Closed)
      return;
    if (next == PeerConnectionState::New) return;
    if (cur == PeerConnectionState::Connected && next == PeerConnectionState::Connecting) return;
    state = next;
  }
  if (!why.empty()) log::Infof("webrtc: connection {} ({})", StateName(next), why);
  if (next == PeerConnectionState::Connected && !liveness.started()) {
    liveness.Start();
    AttachReceiveProbes();
    StartWatchdog();
  }
  gate.Call([&] {
    std::function<void(PeerConnectionState)> f;
    {
      std::lock_guard lk(cb_mu);
      f = on_state;
    }
    if (f) f(next);
  });
}

void State::DeliverCandidate(const ICECandidateInit& c) {
  gate.Call([&] {
    std::function<void(const ICECandidateInit&)> f;
    {
      std::lock_guard lk(cb_mu);
      f = on_candidate;
    }
    if (f) f(c);
  });
}

void State::ReleaseCandidates() {
  std::lock_guard dlk(deliver_mu);
  std::vector<ICECandidateInit> held;
  {
    std::lock_guard lk(mu);
    if (candidates_released) return;
    candidates_released = true;
    held.swap(held_candidates);
  }
  for (const auto& c : held) DeliverCandidate(c);
}

void State::Teardown() {
  std::lock_guard api(api_mu);
  {
    std::unique_lock lk(live_mu);
    torn_down = true;
  }
  StopWatchdog();

  std::vector<std::shared_ptr<ChannelState>> chans;
  std::vector<std::shared_ptr<TrackState>> trks;
  {
    std::lock_guard lk(mu);
    chans = channels;
    trks = tracks;
  }
  for (auto& t : trks) t->sender->Close();
  for (auto& c : chans) c->handlers.clear();
  handlers.clear();
  auto bus = Adopt(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
  if (int n = StopPipeline(pipeline.get()); n > 0) log::Infof("webrtc: {} elements had to be stopped one by one", n);
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);

  // Let go of the stack now rather than when the last public object goes:
  // the ICE agent's sockets, event descriptors and thread live until
  // webrtcbin is finalised. Public objects check torn_down before touching
  // any of these. They are taken under the lock and released after it, in
  // the order they were made in reverse.
  // Declared before `held`, so it goes after it, with the pipeline gone.
  struct DtlsOnTheClockThread {
    DtlsElements elements;
    ~DtlsOnTheClockThread() { LetGoOnTheClockThread(std::move(elements)); }
  } dtls{TakeDtlsElements(pipeline.get())};
  struct Held {
    GstPtr<GstElement> pipeline, webrtc;
    GstPtr<GstWebRTCICE> ice;
    GstPtr<GObject> nice_agent;
    GstPtr<GstWebRTCDataChannel> probe;
    std::vector<PadProbe> receive_probes;
    std::vector<GstPtr<GstElement>> appsrcs;
    std::vector<PadProbe> key_requests;
    std::vector<GstPtr<GstWebRTCDataChannel>> channels;
  } held;
  {
    std::unique_lock lk(live_mu);
    for (auto& c : chans) held.channels.push_back(std::move(c->ch));
    for (auto& t : trks) {
      held.key_requests.push_back(std::move(t->key_requests));
      held.appsrcs.push_back(std::move(t->appsrc));
    }
    held.probe = std::move(probe);
    held.nice_agent = std::move(nice_agent);
    held.ice = std::move(ice);
    held.webrtc = std::move(webrtc);
    held.pipeline = std::move(pipeline);
  }
  {
    std::lock_guard lk(mu);
    held.receive_probes = std::move(receive_probes);
    channels.clear();
    tracks.clear();
  }
}

namespace {

void OnIceCandidate(GstElement*, guint mline, gchar* cand, gpointer data) {
  auto* s = static_cast<State*>(data);
  std::string c = CandidateText(cand);
  if (c.empty()) return;  // end of candidates
  ICECandidateInit init;
  {
    std::lock_guard lk(s->mu);
    init = LocalCandidate(std::move(c), mline, s->media, s->local_ufrag);
  }
  std::lock_guard dlk(s->deliver_mu);
  {
    std::lock_guard lk(s->mu);
    if (!s->candidates_released) {
      s->held_candidates.push_back(std::move(init));
      return;
    }
  }
  s->DeliverCandidate(init);
}

PeerConnectionState MapState(GstWebRTCPeerConnectionState st) {
  switch (st) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

void OnConnectionState(GstElement* el, GParamSpec*, gpointer data) {
  auto* s = static_cast<State*>(data);
  GstWebRTCPeerConnectionState st;
  g_object_get(el, "connection-state", &st, nullptr);
  s->Transition(MapState(st), "");
}

void OnIceConnectionState(GstElement* el, GParamSpec*, gpointer data) {
  auto* s = static_cast<State*>(data);
  GstWebRTCICEConnectionState st;
  g_object_get(el, "ice-connection-state", &st, nullptr);
  if (st == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) s->Transition(PeerConnectionState::Failed, "ice failed");
}

void OnNiceComponentState(GObject*, guint, guint, guint state, gpointer data) {
  if (state == NICE_COMPONENT_STATE_FAILED)
    static_cast<State*>(data)->Transition(PeerConnectionState::Failed, "ice failed");
}

// Errors of the association or the secure transport mean the viewer is gone
// (a viewer's close shows up only this way). Every message is dropped, and a
// handler that drops a message owns it: each one holds its source element,
// and through it the whole pipeline with its ICE agent, sockets and threads.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* raw, gpointer data) {
  auto msg = Adopt(raw);
  auto* s = static_cast<State*>(data);
  if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
    GError* raw_err = nullptr;
    gchar* raw_dbg = nullptr;
    gst_message_parse_error(msg.get(), &raw_err, &raw_dbg);
    auto err = Adopt(raw_err);
    auto dbg = Adopt(raw_dbg);
    std::string src = GST_MESSAGE_SRC_NAME(msg.get()) ? GST_MESSAGE_SRC_NAME(msg.get()) : "?";
    bool transport = src.find("sctp") != std::string::npos || src.find("dtls") != std::string::npos ||
                     src.find("nice") != std::string::npos;
    if (!s->gate.closed()) log::Infof("webrtc: {}: {}", src, ErrorText(err.get()));
    if (transport) s->Transition(PeerConnectionState::Failed, "transport error");
  }
  return GST_BUS_DROP;
}

Candidate ToCandidate(const GstWebRTCICECandidateStats* st) {
  Candidate c;
  std::string type = st->type ? st->type : "";
  if (type == "host") c.Type = CandidateType::Host;
  else if (type == "srflx" || type == "server-reflexive") c.Type = CandidateType::ServerReflexive;
  else if (type == "prflx" || type == "peer-reflexive") c.Type = CandidateType::PeerReflexive;
  else if (type == "relay" || type == "relayed") c.Type = CandidateType::Relay;
  c.Address = st->ipaddr ? st->ipaddr : "";
  c.Port = static_cast<int>(st->port);
  return c;
}

class PeerConnectionGst final : public PeerConnection {
 public:
  explicit PeerConnectionGst(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~PeerConnectionGst() override { Close(); }

  Status SetRemoteDescription(std::string_view offer) override {
    std::lock_guard api(s_->api_mu);
    if (s_->closing) return Fail("webrtc: connection closed");
    auto media = ParseOfferMedia(offer);
    if (!media) return Fail(media.error());
    std::lock_guard lk(s_->mu);
    if (!s_->offer.empty()) return Fail("webrtc: offer already set");
    s_->offer = std::string(offer);
    s_->media = std::move(*media);
    return {};
  }

  Result<std::shared_ptr<RTPSender>> AddTrack(const RTPCodecCapability& codec, std::string_view track_id,
                                              std::string_view stream_id) override {
    std::lock_guard api(s_->api_mu);
    if (s_->closing) return Fail("webrtc: connection closed");
    return AddTrackGst(s_, codec, track_id, stream_id);
  }

  Result<std::string> CreateAnswer() override {
    if (s_->gate.InCallback()) return Fail("webrtc: create answer: not allowed in a callback");
    std::lock_guard api(s_->api_mu);
    if (s_->closing) return Fail("webrtc: connection closed");
    std::string offer;
    bool applied;
    {
      std::lock_guard lk(s_->mu);
      offer = s_->offer;
      applied = s_->remote_applied;
    }
    if (offer.empty()) return Fail("webrtc: create answer: no offer");
    if (!applied) {
      if (auto st = ApplyRemote(offer); !st) return Fail(st.error());
    }
    auto answer = CreateDescription(s_->webrtc.get(), GST_WEBRTC_SDP_TYPE_ANSWER, "webrtc: create answer");
    if (!answer) return Fail(answer.error());
    return SdpText(answer->get());
  }

  Status SetLocalDescription(std::string_view sdp) override {
    if (s_->gate.InCallback()) return Fail("webrtc: set local description: not allowed in a callback");
    std::lock_guard api(s_->api_mu);
    if (s_->closing) return Fail("webrtc: connection closed");
    auto desc = ParseDescription(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
    if (!desc) return Fail(desc.error().wrap("webrtc: set local description"));
    {
      std::lock_guard lk(s_->mu);
      s_->local_ufrag = IceUfrag(sdp);
      s_->local_setup_active = sdp.find("a=setup:active") != std::string_view::npos;
    }
    auto reply = Await(s_->webrtc.get(), "set-local-description", desc->get(), "webrtc: set local description");
    if (!reply) return Fail(reply.error());
    {
      std::lock_guard lk(s_->mu);
      s_->local_set = s_->clock.Monotonic();
    }
    s_->StartWatchdog();
    return {};
  }

  void ReleaseCandidates() override {
    if (s_->gate.InCallback()) {
      // Delivering from inside a callback would nest callbacks; the
      // watchdog releases them at once instead.
      {
        std::lock_guard lk(s_->mu);
        s_->release_asked = true;
      }
      {
        std::lock_guard lk(s_->wd_mu);
        s_->wd_nudged = true;
      }
      s_->wd_cv.notify_all();
      return;
    }
    s_->ReleaseCandidates();
  }

  std::string LocalDescription() override { return Description("current-local-description"); }
  std::string RemoteDescription() override {
    std::string d = Description("current-remote-description");
    if (!d.empty()) return d;
    std::lock_guard lk(s_->mu);
    return s_->offer;
  }

  Status AddICECandidate(const ICECandidateInit& c) override {
    auto line = CandidateLine(c.Candidate);
    if (!line) return Fail(line.error());
    if (line->empty()) return {};  // end of candidates
    ICECandidateInit copy = c;
    copy.Candidate = *line;
    unsigned mline = 0;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->remote_applied) {
        if (s_->early_candidates.size() >= kMaxEarlyCandidates)
          return Fail("webrtc: add ice candidate: too many before the answer");
        s_->early_candidates.push_back(std::move(copy));
        return {};
      }
      auto idx = CandidateMLine(s_->media, copy);
      if (!idx) return Fail(idx.error());
      mline = *idx;
    }
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down || s_->closing) return Fail("webrtc: connection closed");
    g_signal_emit_by_name(s_->webrtc.get(), "add-ice-candidate", guint(mline), copy.Candidate.c_str());
    return {};
  }

  PeerConnectionState ConnectionState() override {
    std::lock_guard lk(s_->mu);
    return s_->state;
  }

  std::optional<CandidatePair> SelectedCandidatePair() override {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down || !s_->ice) return std::nullopt;
    auto ice_tr = IceTransport();
    if (!ice_tr || !GST_IS_WEBRTC_NICE_TRANSPORT(ice_tr.get())) return std::nullopt;
    auto* stream = GST_WEBRTC_ICE_STREAM(GST_WEBRTC_NICE_TRANSPORT(ice_tr.get())->stream);
    GstWebRTCICECandidateStats* raw_local = nullptr;
    GstWebRTCICECandidateStats* raw_remote = nullptr;
    bool got = stream && gst_webrtc_ice_get_selected_pair(s_->ice.get(), stream, &raw_local, &raw_remote);
    auto local = Adopt(raw_local);
    auto remote = Adopt(raw_remote);
    if (!got || !local || !remote) return std::nullopt;
    return CandidatePair{ToCandidate(local.get()), ToCandidate(remote.get())};
  }

  void OnICECandidate(std::function<void(const ICECandidateInit&)> f) override {
    std::lock_guard lk(s_->cb_mu);
    s_->on_candidate = std::move(f);
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> f) override {
    std::lock_guard lk(s_->cb_mu);
    s_->on_state = std::move(f);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) override {
    std::lock_guard lk(s_->cb_mu);
    s_->on_channel = std::move(f);
  }

  void Close() override {
    s_->gate.CloseAndWait();
    if (s_->closing.exchange(true)) return;
    std::vector<std::shared_ptr<TrackState>> trks;
    {
      std::lock_guard lk(s_->mu);
      trks = s_->tracks;
    }
    for (auto& t : trks) t->sender->Close();
    TeardownThread::Get().Post([s = s_] { s->Teardown(); });
  }

 private:
  // With api_mu held.
  Status ApplyRemote(const std::string& offer) {
    auto desc = ParseDescription(offer, GST_WEBRTC_SDP_TYPE_OFFER);
    if (!desc) return Fail(desc.error().wrap("webrtc: set remote description"));
    auto reply = Await(s_->webrtc.get(), "set-remote-description", desc->get(), "webrtc: set remote description");
    if (!reply) return Fail(reply.error());
    std::vector<ICECandidateInit> early;
    {
      std::lock_guard lk(s_->mu);
      s_->remote_applied = true;
      early.swap(s_->early_candidates);
    }
    for (auto& c : early) {
      unsigned mline = 0;
      {
        std::lock_guard lk(s_->mu);
        auto idx = CandidateMLine(s_->media, c);
        if (!idx) continue;
        mline = *idx;
      }
      g_signal_emit_by_name(s_->webrtc.get(), "add-ice-candidate", guint(mline), c.Candidate.c_str());
    }
    return {};
  }

  std::string Description(const char* prop) {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down) return "";
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(s_->webrtc.get(), prop, &d, nullptr);
    return SdpText(Adopt(d).get());
  }

  // The ICE transport carrying everything (one with max-bundle): through the
  // association's secure transport, else through the first transceiver's.
  // With live_mu held.
  GstPtr<GstWebRTCICETransport> IceTransport() {
    GstWebRTCDTLSTransport* raw_dtls = nullptr;
    GstObject* raw_sctp = nullptr;
    g_object_get(s_->webrtc.get(), "sctp-transport", &raw_sctp, nullptr);
    if (auto sctp = Adopt(raw_sctp)) g_object_get(sctp.get(), "transport", &raw_dtls, nullptr);
    auto dtls = Adopt(raw_dtls);
    if (!dtls) {
      GstWebRTCRTPTransceiver* raw_tr = nullptr;
      g_signal_emit_by_name(s_->webrtc.get(), "get-transceiver", 0, &raw_tr);
      if (auto tr = Adopt(raw_tr)) {
        GstWebRTCRTPSender* raw_snd = nullptr;
        g_object_get(tr.get(), "sender", &raw_snd, nullptr);
        if (auto snd = Adopt(raw_snd)) {
          g_object_get(snd.get(), "transport", &raw_dtls, nullptr);
          dtls = Adopt(raw_dtls);
        }
      }
    }
    if (!dtls) return nullptr;
    GstWebRTCICETransport* ice_tr = nullptr;
    g_object_get(dtls.get(), "transport", &ice_tr, nullptr);
    return Adopt(ice_tr);
  }

  std::shared_ptr<State> s_;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& cfg) {
  InitGst();
  // Check the servers before anything is built.
  std::string stun;
  std::vector<std::string> turns;
  for (const auto& srv : cfg.ICEServers) {
    for (const auto& url : srv.URLs) {
      auto u = ParseICEURL(url);
      if (!u) return Fail(u.error().wrap("webrtc"));
      if (u->scheme == "stuns") {
        log::Oncef("webrtc: STUN over TLS is not supported; {} skipped", url);
      } else if (u->scheme == "stun") {
        if (stun.empty()) stun = StunURI(*u);
      } else {
        turns.push_back(TurnURI(*u, srv.Username, srv.Credential));
      }
    }
  }
  if (cfg.timeouts.disconnected.count() <= 0 || cfg.timeouts.failed < cfg.timeouts.disconnected)
    return Fail("webrtc: bad liveness timeouts");

  auto s = std::make_shared<State>(cfg);
  s->pipeline = Adopt(gst_pipeline_new(nullptr));
  gst_object_ref_sink(s->pipeline.get());
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) return Fail("webrtc: webrtcbin not available (GStreamer bad plugins and libnice plugin needed)");
  s->webrtc = Ref(webrtc);
  gst_bin_add(GST_BIN(s->pipeline.get()), webrtc);
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  if (!stun.empty()) g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
  if (cfg.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
  for (const auto& t : turns) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", t.c_str(), &ok);
    if (!ok) return Fail("webrtc: TURN server refused");
  }
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  s->ice = Adopt(ice);
  // Host candidates on every local address, loopback included, so a viewer
  // on the same machine can connect; no UPnP.
  if (UseLocalAddresses(s->ice.get())) {
    GObject* agent = nullptr;
    g_object_get(s->ice.get(), "agent", &agent, nullptr);
    s->nice_agent = Adopt(agent);
    s->handlers.emplace_back(agent, "component-state-changed", G_CALLBACK(OnNiceComponentState), s.get());
  } else {
    log::Oncef("webrtc: ICE agent without libnice access; loopback candidates unavailable");
  }

  s->handlers.emplace_back(webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), s.get());
  s->handlers.emplace_back(webrtc, "notify::connection-state", G_CALLBACK(OnConnectionState), s.get());
  s->handlers.emplace_back(webrtc, "notify::ice-connection-state", G_CALLBACK(OnIceConnectionState), s.get());
  // The announcement creates public objects holding the state, so it takes a
  // weak reference; the holder is freed with the handler.
  s->handlers.emplace_back(webrtc, "on-data-channel", G_CALLBACK(OnDataChannelSignal), new ChannelAnnounce{s},
                           FreeChannelAnnounce);

  auto bus = Adopt(gst_pipeline_get_bus(GST_PIPELINE(s->pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), OnBusMessage, s.get(), nullptr);

  if (gst_element_set_state(s->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    PeerConnectionGst pc(s);  // tears down in its destructor
    return Fail("webrtc: cannot start the pipeline");
  }
  return std::shared_ptr<PeerConnection>(std::make_shared<PeerConnectionGst>(s));
}

}  // namespace orv::webrtc
