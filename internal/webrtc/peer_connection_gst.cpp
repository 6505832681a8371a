// The peer connection over GStreamer's webrtcbin: one pipeline per viewer,
// `appsrc ! rtph264pay` and `appsrc ! rtpopuspay` into webrtcbin for the
// tracks. No GLib main loop runs: bus messages are taken synchronously and the
// stack's signals arrive on its own threads.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/webrtc/ice_url.h"
#include "internal/webrtc/offer_sdp.h"
#include "internal/webrtc/webrtc.h"

namespace orv::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void InitGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string ErrorText(GError* e) { return e && e->message ? e->message : "unknown error"; }

// ---- teardown thread -------------------------------------------------------

// Pipelines are stopped here, never on a thread of the stack: stopping
// webrtcbin joins its threads, so doing it from one of them hangs. The thread
// runs while there is work and ends when the queue is empty; the next job
// starts a new one, and WaitIdle joins the last, so nothing of it stays
// behind once the teardowns are over.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // used until the process ends
    return *r;
  }
  void Post(std::function<void()> job) {
    std::thread ended;
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      if (running_) return;
      running_ = true;
      ended = std::move(thread_);  // a former run that has finished
      thread_ = std::thread([this] { Run(); });
    }
    if (ended.joinable()) ended.join();
  }
  void WaitIdle() {
    std::thread last;
    {
      std::unique_lock lk(mu_);
      idle_cv_.wait(lk, [&] { return jobs_.empty() && !running_; });
      last = std::move(thread_);
    }
    if (last.joinable()) last.join();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
    running_ = false;
    idle_cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  std::thread thread_;
};

// ---- callback gate ---------------------------------------------------------

// Every callback to the owner passes here. Closing the gate stops new
// callbacks and waits for running ones on other threads.
class Gate {
 public:
  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    threads_.push_back(std::this_thread::get_id());
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    auto it = std::find(threads_.begin(), threads_.end(), std::this_thread::get_id());
    if (it != threads_.end()) threads_.erase(it);
    cv_.notify_all();
  }
  bool InCallback() {
    std::lock_guard lk(mu_);
    return std::find(threads_.begin(), threads_.end(), std::this_thread::get_id()) != threads_.end();
  }
  void CloseAndWait() {
    std::unique_lock lk(mu_);
    closed_ = true;
    auto self = std::this_thread::get_id();
    if (std::find(threads_.begin(), threads_.end(), self) != threads_.end()) return;
    cv_.wait(lk, [&] { return threads_.empty(); });
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  template <typename F>
  void Call(F&& f) {
    if (!Enter()) return;
    f();
    Leave();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::thread::id> threads_;
};

// ---- offer parsing ---------------------------------------------------------
// The SDP and candidate helpers are in offer_sdp.h.

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string SdpText(GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return "";
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

// Waits for a webrtcbin promise; the reply's "error" becomes the error.
Result<GstStructure*> WaitPromise(GstPromise* p, std::string_view what) {
  GstPromiseResult r = gst_promise_wait(p);
  if (r != GST_PROMISE_RESULT_REPLIED) return Failf("webrtc: {}: no reply", what);
  const GstStructure* reply = gst_promise_get_reply(p);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    std::string msg = ErrorText(e);
    if (e) g_error_free(e);
    return Failf("webrtc: {}: {}", what, msg);
  }
  return reply ? gst_structure_copy(reply) : nullptr;
}

// ---- shared state ----------------------------------------------------------

struct State;

struct ChannelState {
  State* pc = nullptr;
  GstWebRTCDataChannel* ch = nullptr;  // owned ref
  std::string label;
  std::mutex mu;
  std::function<void()> on_open, on_close;
  std::function<void(const DataChannelMessage&)> on_message;
  bool open_delivered = false;
  bool close_delivered = false;
  ~ChannelState() {
    if (ch) gst_object_unref(ch);
  }
};

struct SenderState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RTCPPacket> pending;
  bool closed = false;
  void Push(RTCPPacket p) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      pending.push_back(p);
    }
    cv.notify_all();
  }
  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

struct TrackState {
  State* pc = nullptr;
  std::string kind;
  GstElement* appsrc = nullptr;  // owned ref
  std::shared_ptr<SenderState> sender;
  std::mutex mu;
  bool seen_key = false;
  int64_t last_key_request_ns = 0;
  GstClockTime next_pts = GST_CLOCK_TIME_NONE;  // audio
  ~TrackState() {
    if (appsrc) gst_object_unref(appsrc);
  }
};

struct State {
  Configuration cfg;
  Gate gate;

  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtc = nullptr;    // owned ref
  GstWebRTCICE* ice = nullptr;     // owned ref
  GObject* nice_agent = nullptr;   // owned ref
  // A channel of our own, agreed out of band on a stream the viewer never
  // uses: a message on it makes the viewer's association acknowledge, so an
  // idle but present viewer is never silent. The viewer drops the message.
  GstWebRTCDataChannel* probe = nullptr;  // owned ref
  int64_t last_probe_ns = 0;              // watchdog only
  bool probe_failed = false;              // watchdog only

  // API calls run one at a time; teardown waits for a running one.
  std::mutex api_mu;
  // Held shared while touching GStreamer objects from outside; teardown flips
  // torn_down under the exclusive lock.
  std::shared_mutex live_mu;
  bool torn_down = false;
  std::atomic<bool> closing{false};

  // Offer and candidates (under mu).
  std::mutex mu;
  std::string offer;
  bool remote_applied = false;
  std::vector<OfferMedia> media;
  std::vector<ICECandidateInit> early_candidates;
  std::string local_ufrag;
  bool local_setup_active = false;
  // Local candidates wait until the answer is out (ReleaseCandidates).
  bool candidates_released = false;
  std::vector<ICECandidateInit> held_candidates;
  int64_t local_set_ns = 0;
  std::mutex deliver_mu;  // keeps candidates in order
  PeerConnectionState state = PeerConnectionState::New;
  std::vector<std::shared_ptr<ChannelState>> channels;
  std::vector<std::shared_ptr<TrackState>> tracks;
  int sink_index = 0;

  // Owner callbacks (under cb_mu).
  std::mutex cb_mu;
  std::function<void(const ICECandidateInit&)> on_candidate;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;

  // Liveness.
  std::atomic<int64_t> last_heard_ns{0};
  std::atomic<bool> connected_once{false};
  std::mutex wd_mu;
  std::condition_variable wd_cv;
  bool wd_stop = false;
  std::thread watchdog;

  ~State() {
    if (probe) g_object_unref(probe);
    if (nice_agent) g_object_unref(nice_agent);
    if (ice) gst_object_unref(ice);
    if (webrtc) gst_object_unref(webrtc);
    if (pipeline) gst_object_unref(pipeline);
  }

  void Transition(PeerConnectionState next, std::string_view why);
  void StartWatchdog();
  void Watch();
  void DeliverCandidate(const ICECandidateInit& c);
  void ReleaseCandidates();
  void AttachReceiveProbes();
  void CreateProbeChannel();
  void Poke();
  void Teardown();
};

std::shared_ptr<DataChannel> MakeChannel(std::shared_ptr<State> s, std::shared_ptr<ChannelState> c);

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
  if (next == PeerConnectionState::Connected && !connected_once.exchange(true)) {
    last_heard_ns = NowNs();
    AttachReceiveProbes();
    StartWatchdog();
    wd_cv.notify_all();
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

GstPadProbeReturn OnReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<State*>(data)->last_heard_ns = NowNs();
  return GST_PAD_PROBE_OK;
}

// Every packet the viewer sends besides ICE checks passes a nicesrc.
void State::AttachReceiveProbes() {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue v = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &v)) {
      case GST_ITERATOR_OK: {
        auto* el = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(el);
        if (f && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "nicesrc") == 0) {
          if (GstPad* pad = gst_element_get_static_pad(el, "src")) {
            gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              OnReceived, this, nullptr);
            gst_object_unref(pad);
          }
        }
        g_value_reset(&v);
        break;
      }
      case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
      default: done = true; break;
    }
  }
  g_value_unset(&v);
  gst_iterator_free(it);
}

void State::StartWatchdog() {
  std::lock_guard lk(wd_mu);
  if (wd_stop || watchdog.joinable()) return;
  watchdog = std::thread([this] { Watch(); });
}

// Releases held candidates when the owner does not, and watches for a
// silent viewer once connected.
void State::Watch() {
  std::unique_lock lk(wd_mu);
  const auto tick = std::chrono::milliseconds(
      std::clamp<int64_t>(cfg.timeouts.disconnected.count() / 8, 20, 500));
  bool disconnected = false;
  while (!wd_stop) {
    wd_cv.wait_for(lk, tick);
    if (wd_stop) break;
    lk.unlock();
    bool release = false;
    {
      std::lock_guard slk(mu);
      release = !candidates_released && local_set_ns != 0 &&
                NowNs() - local_set_ns >= int64_t(cfg.candidate_hold.count()) * 1'000'000;
    }
    if (release) ReleaseCandidates();
    if (connected_once) {
      auto silent = std::chrono::nanoseconds(NowNs() - last_heard_ns.load());
      auto poke_after = std::max<std::chrono::nanoseconds>(cfg.timeouts.disconnected / 4, 100ms);
      if (silent >= poke_after && NowNs() - last_probe_ns >= poke_after.count()) {
        last_probe_ns = NowNs();
        Poke();
      }
      if (silent >= cfg.timeouts.failed) {
        Transition(PeerConnectionState::Failed, "viewer silent");
        lk.lock();
        break;
      }
      if (!disconnected && silent >= cfg.timeouts.disconnected) {
        disconnected = true;
        Transition(PeerConnectionState::Disconnected, "viewer silent");
      }
    }
    lk.lock();
  }
}

// Stream ids are split by DTLS role: the DTLS client (our usual role, as the
// answerer) owns the even ones, so a viewer's channels never land on ours.
// webrtcbin 1.22 reports no stream count and then accepts only id 0; a later
// one that reports it gets a high even id.
void State::CreateProbeChannel() {
  bool client = false;
  {
    std::lock_guard lk(mu);
    client = local_setup_active;
  }
  if (!client) {
    log::Oncef("webrtc: no liveness channel as DTLS server; idle viewers are judged by their own traffic only");
    probe_failed = true;
    return;
  }
  GstObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return;
  guint max_channels = 0;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sctp), "max-channels"))
    g_object_get(sctp, "max-channels", &max_channels, nullptr);
  gst_object_unref(sctp);
  int id = 0;
  if (max_channels >= 16) id = static_cast<int>(std::min<guint>(1022, max_channels - 1)) & ~1;
  GstStructure* opts = gst_structure_new("options", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, id,
                                         "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits", G_TYPE_INT, 0, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", "orv-liveness", opts, &ch);
  gst_structure_free(opts);
  if (!ch) {
    log::Oncef("webrtc: no liveness channel; idle viewers are judged by their own traffic only");
    probe_failed = true;
    return;
  }
  probe = ch;
}

void State::Poke() {
  std::shared_lock lk(live_mu);
  if (torn_down) return;
  if (!probe && !probe_failed) CreateProbeChannel();
  if (!probe) return;
  GstWebRTCDataChannelState rs;
  g_object_get(probe, "ready-state", &rs, nullptr);
  if (rs != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
  static const uint8_t byte = 0;
  GBytes* b = g_bytes_new_static(&byte, 1);
  GError* err = nullptr;
  gst_webrtc_data_channel_send_data_full(probe, b, &err);
  if (err) g_error_free(err);
  g_bytes_unref(b);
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

// ---- GStreamer callbacks ----------------------------------------------------

void OnIceCandidate(GstElement*, guint mline, gchar* cand, gpointer data) {
  auto* s = static_cast<State*>(data);
  std::string c = cand ? cand : "";
  if (c.starts_with("a=")) c.erase(0, 2);
  if (c.empty()) return;  // end of candidates
  ICECandidateInit init;
  init.Candidate = c;
  init.SDPMLineIndex = static_cast<uint16_t>(mline);
  {
    std::lock_guard lk(s->mu);
    if (mline < s->media.size()) init.SDPMid = s->media[mline].mid;
    else if (!s->media.empty()) init.SDPMid = s->media[0].mid;
    if (!s->local_ufrag.empty()) init.UsernameFragment = s->local_ufrag;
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

void DeliverOpen(ChannelState* c) {
  std::function<void()> f;
  {
    std::lock_guard lk(c->mu);
    if (c->open_delivered) return;
    c->open_delivered = true;
    f = c->on_open;
  }
  c->pc->gate.Call([&] {
    if (f) f();
  });
}

void OnChannelOpen(GstWebRTCDataChannel*, gpointer data) { DeliverOpen(static_cast<ChannelState*>(data)); }

void OnChannelClose(GstWebRTCDataChannel*, gpointer data) {
  auto* c = static_cast<ChannelState*>(data);
  std::function<void()> f;
  {
    std::lock_guard lk(c->mu);
    if (c->close_delivered) return;
    c->close_delivered = true;
    f = c->on_close;
  }
  c->pc->gate.Call([&] {
    if (f) f();
  });
}

void DeliverMessage(ChannelState* c, DataChannelMessage&& m) {
  std::function<void(const DataChannelMessage&)> f;
  {
    std::lock_guard lk(c->mu);
    f = c->on_message;
  }
  if (!f) return;
  c->pc->gate.Call([&] { f(m); });
}

void OnChannelString(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  DataChannelMessage m;
  m.IsString = true;
  if (str) m.Data = ToBytes(str);
  DeliverMessage(static_cast<ChannelState*>(data), std::move(m));
}

void OnChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  DataChannelMessage m;
  if (bytes) {
    gsize n = 0;
    auto* p = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &n));
    if (p) m.Data.assign(p, p + n);
  }
  DeliverMessage(static_cast<ChannelState*>(data), std::move(m));
}

struct ChannelAnnounce {
  std::weak_ptr<State> weak;
};

void OnDataChannelSignal(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* ann = static_cast<ChannelAnnounce*>(data);
  auto s = ann->weak.lock();
  if (!s || s->gate.closed()) return;
  auto c = std::make_shared<ChannelState>();
  c->pc = s.get();
  c->ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch));
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  c->label = label ? label : "";
  g_free(label);
  {
    std::lock_guard lk(s->mu);
    s->channels.push_back(c);
  }
  g_signal_connect(ch, "on-open", G_CALLBACK(OnChannelOpen), c.get());
  g_signal_connect(ch, "on-close", G_CALLBACK(OnChannelClose), c.get());
  g_signal_connect(ch, "on-message-string", G_CALLBACK(OnChannelString), c.get());
  g_signal_connect(ch, "on-message-data", G_CALLBACK(OnChannelData), c.get());
  auto pub = MakeChannel(s, c);
  s->gate.Call([&] {
    std::function<void(std::shared_ptr<DataChannel>)> f;
    {
      std::lock_guard lk(s->cb_mu);
      f = s->on_channel;
    }
    if (f) f(pub);
  });
  GstWebRTCDataChannelState rs;
  g_object_get(ch, "ready-state", &rs, nullptr);
  if (rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) DeliverOpen(c.get());
}

// Errors of the association or the secure transport mean the viewer is gone
// (a viewer's close shows up only this way). Every message is dropped, and a
// handler that drops a message owns it: each one holds its source element,
// and through it the whole pipeline with its ICE agent, sockets and threads.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    std::string src = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "?";
    std::string text = ErrorText(err);
    if (err) g_error_free(err);
    g_free(dbg);
    bool transport = src.find("sctp") != std::string::npos || src.find("dtls") != std::string::npos ||
                     src.find("nice") != std::string::npos;
    if (!s->gate.closed()) log::Infof("webrtc: {}: {}", src, text);
    if (transport) s->Transition(PeerConnectionState::Failed, "transport error");
  }
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* t = static_cast<TrackState*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev && gst_video_event_is_force_key_unit(ev)) {
    gboolean all_headers = FALSE;
    gst_video_event_parse_upstream_force_key_unit(ev, nullptr, &all_headers, nullptr);
    t->sender->Push(RTCPPacket{all_headers ? RTCPType::FullIntraRequest : RTCPType::PictureLossIndication});
  }
  return GST_PAD_PROBE_OK;
}

void State::Teardown() {
  std::lock_guard api(api_mu);
  {
    std::unique_lock lk(live_mu);
    torn_down = true;
  }
  {
    std::lock_guard lk(wd_mu);
    wd_stop = true;
  }
  wd_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();

  std::vector<std::shared_ptr<ChannelState>> chans;
  std::vector<std::shared_ptr<TrackState>> trks;
  {
    std::lock_guard lk(mu);
    chans = channels;
    trks = tracks;
  }
  for (auto& t : trks) t->sender->Close();
  for (auto& c : chans) g_signal_handlers_disconnect_by_data(c->ch, c.get());
  g_signal_handlers_disconnect_by_data(webrtc, this);
  if (nice_agent) g_signal_handlers_disconnect_by_data(nice_agent, this);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);

  // Let go of the stack now rather than when the last public object goes:
  // the ICE agent's sockets, event descriptors and thread live until
  // webrtcbin is finalised. Public objects check torn_down before touching
  // any of these.
  std::vector<gpointer> refs;
  {
    std::unique_lock lk(live_mu);
    for (auto& c : chans) {
      if (c->ch) refs.push_back(std::exchange(c->ch, nullptr));
    }
    for (auto& t : trks) {
      if (t->appsrc) refs.push_back(std::exchange(t->appsrc, nullptr));
    }
    for (gpointer p : {gpointer(std::exchange(probe, nullptr)), gpointer(std::exchange(nice_agent, nullptr)),
                       gpointer(std::exchange(ice, nullptr)), gpointer(std::exchange(webrtc, nullptr)),
                       gpointer(std::exchange(pipeline, nullptr))}) {
      if (p) refs.push_back(p);
    }
  }
  {
    std::lock_guard lk(mu);
    channels.clear();
    tracks.clear();
  }
  for (gpointer p : refs) g_object_unref(p);
}

// ---- public objects ----------------------------------------------------------

class DataChannelGst final : public DataChannel {
 public:
  DataChannelGst(std::shared_ptr<State> s, std::shared_ptr<ChannelState> c) : s_(std::move(s)), c_(std::move(c)) {}
  const std::string& Label() const override { return c_->label; }
  bool IsOpen() const override {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down) return false;
    GstWebRTCDataChannelState rs;
    g_object_get(c_->ch, "ready-state", &rs, nullptr);
    return rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  uint64_t BufferedAmount() override {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down) return 0;
    guint64 n = 0;
    g_object_get(c_->ch, "buffered-amount", &n, nullptr);
    return n;
  }
  Status Send(ByteView data) override {
    std::shared_lock lk(s_->live_mu);
    if (auto st = Ready(); !st) return st;
    GBytes* b = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(c_->ch, b, &err);
    g_bytes_unref(b);
    return Result(ok, err);
  }
  Status SendText(std::string_view text) override {
    std::shared_lock lk(s_->live_mu);
    if (auto st = Ready(); !st) return st;
    std::string t(text);
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(c_->ch, t.c_str(), &err);
    return Result(ok, err);
  }
  void OnOpen(std::function<void()> f) override {
    std::lock_guard lk(c_->mu);
    c_->on_open = std::move(f);
  }
  void OnMessage(std::function<void(const DataChannelMessage&)> f) override {
    std::lock_guard lk(c_->mu);
    c_->on_message = std::move(f);
  }
  void OnClose(std::function<void()> f) override {
    std::lock_guard lk(c_->mu);
    c_->on_close = std::move(f);
  }
  void Close() override {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down) return;
    gst_webrtc_data_channel_close(c_->ch);
  }

 private:
  Status Ready() const {
    if (s_->torn_down || s_->closing) return Fail("webrtc: data channel closed");
    GstWebRTCDataChannelState rs;
    g_object_get(c_->ch, "ready-state", &rs, nullptr);
    if (rs != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return Failf("webrtc: data channel {} not open", c_->label);
    return {};
  }
  static Status Result(gboolean ok, GError* err) {
    if (ok) {
      if (err) g_error_free(err);
      return {};
    }
    std::string msg = ErrorText(err);
    if (err) g_error_free(err);
    return Failf("webrtc: send: {}", msg);
  }
  std::shared_ptr<State> s_;
  std::shared_ptr<ChannelState> c_;
};

std::shared_ptr<DataChannel> MakeChannel(std::shared_ptr<State> s, std::shared_ptr<ChannelState> c) {
  return std::make_shared<DataChannelGst>(std::move(s), std::move(c));
}

class TrackGst final : public TrackLocalStaticSample {
 public:
  TrackGst(std::shared_ptr<State> s, std::shared_ptr<TrackState> t, std::string id, std::string stream)
      : s_(std::move(s)), t_(std::move(t)), id_(std::move(id)), stream_(std::move(stream)) {}
  const std::string& ID() const override { return id_; }
  const std::string& StreamID() const override { return stream_; }
  const std::string& Kind() const override { return t_->kind; }

  Status WriteSample(ByteView data, std::chrono::microseconds duration) override {
    if (data.empty()) return {};
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down || s_->closing) return Fail("webrtc: connection closed");
    {
      std::lock_guard slk(s_->mu);
      if (s_->state != PeerConnectionState::Connected) return {};  // nobody to send to yet
    }
    GstClockTime dur = static_cast<GstClockTime>(duration.count()) * GST_USECOND;
    GstBuffer* buf = gst_buffer_new_memdup(data.data(), data.size());
    GST_BUFFER_DURATION(buf) = dur;
    if (t_->kind == "video") {
      bool key = IsH264KeyFrame(data);
      std::lock_guard tlk(t_->mu);
      if (!t_->seen_key && !key) {
        gst_buffer_unref(buf);
        int64_t now = NowNs();
        if (now - t_->last_key_request_ns > 500'000'000) {
          t_->last_key_request_ns = now;
          t_->sender->Push(RTCPPacket{RTCPType::PictureLossIndication});
        }
        return {};
      }
      t_->seen_key = true;
      if (!key) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    } else {
      // Audio carries its own clock: start at the pipeline's running time and
      // add durations, resynchronising after a pause in the capture.
      std::lock_guard tlk(t_->mu);
      GstClockTime now = RunningTime();
      if (t_->next_pts == GST_CLOCK_TIME_NONE || now == GST_CLOCK_TIME_NONE ||
          t_->next_pts + 200 * GST_MSECOND < now || t_->next_pts > now + GST_SECOND)
        t_->next_pts = now == GST_CLOCK_TIME_NONE ? 0 : now;
      GST_BUFFER_PTS(buf) = t_->next_pts;
      t_->next_pts += dur;
    }
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(t_->appsrc), buf);
    if (r != GST_FLOW_OK) return Failf("webrtc: push sample: {}", gst_flow_get_name(r));
    return {};
  }

 private:
  GstClockTime RunningTime() {
    GstClock* clock = gst_element_get_clock(s_->pipeline);
    if (!clock) return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(s_->pipeline);
    return now > base ? now - base : 0;
  }
  std::shared_ptr<State> s_;
  std::shared_ptr<TrackState> t_;
  std::string id_, stream_;
};

class SenderGst final : public RTPSender {
 public:
  SenderGst(std::shared_ptr<State> s, std::shared_ptr<SenderState> q, std::shared_ptr<TrackLocalStaticSample> t)
      : s_(std::move(s)), q_(std::move(q)), t_(std::move(t)) {}
  std::shared_ptr<TrackLocalStaticSample> Track() const override { return t_; }
  Result<std::vector<RTCPPacket>> ReadRTCP() override {
    std::unique_lock lk(q_->mu);
    q_->cv.wait(lk, [&] { return q_->closed || !q_->pending.empty(); });
    if (q_->closed) return Fail("webrtc: connection closed");
    std::vector<RTCPPacket> out;
    out.swap(q_->pending);
    return out;
  }

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<SenderState> q_;
  std::shared_ptr<TrackLocalStaticSample> t_;
};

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
    std::string mime = Lower(codec.MimeType);
    bool video = mime == "video/h264";
    if (!video && mime != "audio/opus") return Failf("webrtc: add track: unsupported codec {}", codec.MimeType);
    int pt = -1;
    int index = 0;
    {
      std::lock_guard lk(s_->mu);
      if (s_->offer.empty()) return Fail("webrtc: add track: no offer");
      if (s_->remote_applied) return Fail("webrtc: add track: answer already created");
      for (auto& m : s_->media) {
        if (video && m.kind == "video" && m.h264_pt >= 0) {
          pt = m.h264_pt;
          break;
        }
        if (!video && m.kind == "audio" && m.opus_pt >= 0) {
          pt = m.opus_pt;
          break;
        }
      }
      for (auto& t : s_->tracks)
        if (t->kind == (video ? "video" : "audio")) return Fail("webrtc: add track: already added");
      index = s_->sink_index++;
    }
    if (pt < 0) return Failf("webrtc: add track: the offer has no {}", video ? "H.264 video" : "Opus audio");

    uint32_t ssrc = 0;
    Bytes rnd = crypto::RandomBytes(4);
    if (rnd.size() == 4) ssrc = (uint32_t(rnd[0]) << 24) | (uint32_t(rnd[1]) << 16) | (uint32_t(rnd[2]) << 8) | rnd[3];
    if (ssrc == 0) ssrc = 0x4f525631;

    GstCaps* caps = video ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                                G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                                G_TYPE_INT, pt, "packetization-mode", G_TYPE_STRING, "1", "ssrc",
                                                G_TYPE_UINT, ssrc, nullptr)
                          : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                                G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload",
                                                G_TYPE_INT, pt, "encoding-params", G_TYPE_STRING, "2", "ssrc",
                                                G_TYPE_UINT, ssrc, nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
    if (!src || !pay) {
      if (src) gst_object_unref(src);
      if (pay) gst_object_unref(pay);
      gst_caps_unref(caps);
      return Fail("webrtc: add track: GStreamer RTP elements missing");
    }
    GstCaps* src_caps =
        video ? gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au")
              : gst_caps_from_string("audio/x-opus,channel-mapping-family=0,channels=2,rate=48000");
    g_object_set(src, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", video ? TRUE : FALSE,
                 "max-bytes", guint64(8 << 20), nullptr);
    gst_caps_unref(src_caps);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "leaky-type"))
      gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    g_object_set(pay, "pt", guint(pt), "ssrc", ssrc, nullptr);
    if (video) {
      g_object_set(pay, "config-interval", -1, nullptr);
      gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    }

    auto fail = [&](std::string msg) -> Result<std::shared_ptr<RTPSender>> {
      gst_caps_unref(caps);
      return Fail("webrtc: add track: " + msg);
    };
    gst_bin_add_many(GST_BIN(s_->pipeline), src, pay, nullptr);
    if (!gst_element_link(src, pay)) {
      gst_bin_remove_many(GST_BIN(s_->pipeline), src, pay, nullptr);
      return fail("cannot link payloader");
    }
    std::string pad_name = fmt::format("sink_{}", index);
    GstPadTemplate* tmpl = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(s_->webrtc), "sink_%u");
    GstPad* sink = gst_element_request_pad(s_->webrtc, tmpl, pad_name.c_str(), caps);
    if (!sink) {
      gst_bin_remove_many(GST_BIN(s_->pipeline), src, pay, nullptr);
      return fail("webrtcbin refused a sink pad");
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
      g_object_set(sink, "msid", std::string(stream_id).c_str(), nullptr);
    GstPad* paysrc = gst_element_get_static_pad(pay, "src");
    GstPadLinkReturn lr = gst_pad_link(paysrc, sink);
    gst_object_unref(paysrc);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (lr != GST_PAD_LINK_OK || !trans) {
      if (trans) gst_object_unref(trans);
      gst_element_release_request_pad(s_->webrtc, sink);
      gst_object_unref(sink);
      gst_bin_remove_many(GST_BIN(s_->pipeline), src, pay, nullptr);
      return fail("cannot link to webrtcbin");
    }
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                 nullptr);
    if (video) g_object_set(trans, "do-nack", TRUE, nullptr);
    gst_object_unref(trans);
    gst_object_unref(sink);
    gst_caps_unref(caps);

    auto t = std::make_shared<TrackState>();
    t->pc = s_.get();
    t->kind = video ? "video" : "audio";
    t->appsrc = GST_ELEMENT(gst_object_ref(src));
    t->sender = std::make_shared<SenderState>();
    if (video) {
      GstPad* srcpad = gst_element_get_static_pad(src, "src");
      gst_pad_add_probe(srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent, t.get(), nullptr);
      gst_object_unref(srcpad);
    }
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    {
      std::lock_guard lk(s_->mu);
      s_->tracks.push_back(t);
    }
    auto track = std::make_shared<TrackGst>(s_, t, std::string(track_id), std::string(stream_id));
    return std::shared_ptr<RTPSender>(std::make_shared<SenderGst>(s_, t->sender, track));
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
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(s_->webrtc, "create-answer", nullptr, p);
    auto reply = WaitPromise(p, "create answer");
    gst_promise_unref(p);
    if (!reply) return Fail(reply.error());
    GstWebRTCSessionDescription* answer = nullptr;
    if (*reply) gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (*reply) gst_structure_free(*reply);
    if (!answer) return Fail("webrtc: create answer: no answer");
    std::string sdp = SdpText(answer);
    gst_webrtc_session_description_free(answer);
    return sdp;
  }

  Status SetLocalDescription(std::string_view sdp) override {
    if (s_->gate.InCallback()) return Fail("webrtc: set local description: not allowed in a callback");
    std::lock_guard api(s_->api_mu);
    if (s_->closing) return Fail("webrtc: connection closed");
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    std::string text(sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), text.size(), msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      return Fail("webrtc: set local description: unparsable SDP");
    }
    {
      std::lock_guard lk(s_->mu);
      s_->local_ufrag = IceUfrag(text);
      s_->local_setup_active = text.find("a=setup:active") != std::string::npos;
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(s_->webrtc, "set-local-description", desc, p);
    auto reply = WaitPromise(p, "set local description");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    if (!reply) return Fail(reply.error());
    if (*reply) gst_structure_free(*reply);
    {
      std::lock_guard lk(s_->mu);
      s_->local_set_ns = NowNs();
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
        s_->local_set_ns = 1;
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
    const std::string& cand = *line;
    ICECandidateInit copy = c;
    copy.Candidate = cand;
    guint mline = 0;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->remote_applied) {
        if (s_->early_candidates.size() >= kMaxEarlyCandidates) return Fail("webrtc: add ice candidate: too many before the answer");
        s_->early_candidates.push_back(copy);
        return {};
      }
      auto idx = LineIndex(copy);
      if (!idx) return Fail(idx.error());
      mline = *idx;
    }
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down || s_->closing) return Fail("webrtc: connection closed");
    g_signal_emit_by_name(s_->webrtc, "add-ice-candidate", mline, cand.c_str());
    return {};
  }

  PeerConnectionState ConnectionState() override {
    std::lock_guard lk(s_->mu);
    return s_->state;
  }

  std::optional<CandidatePair> SelectedCandidatePair() override {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down || !s_->ice) return std::nullopt;
    GstWebRTCICETransport* ice_tr = IceTransport();
    if (!ice_tr) return std::nullopt;
    std::optional<CandidatePair> out;
    if (GST_IS_WEBRTC_NICE_TRANSPORT(ice_tr)) {
      auto* stream = GST_WEBRTC_ICE_STREAM(GST_WEBRTC_NICE_TRANSPORT(ice_tr)->stream);
      GstWebRTCICECandidateStats* local = nullptr;
      GstWebRTCICECandidateStats* remote = nullptr;
      if (stream && gst_webrtc_ice_get_selected_pair(s_->ice, stream, &local, &remote) && local && remote) {
        out = CandidatePair{ToCandidate(local), ToCandidate(remote)};
      }
      if (local) gst_webrtc_ice_candidate_stats_free(local);
      if (remote) gst_webrtc_ice_candidate_stats_free(remote);
    }
    gst_object_unref(ice_tr);
    return out;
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
    Reaper::Get().Post([s = s_] { s->Teardown(); });
  }

 private:
  Status ApplyRemote(const std::string& offer) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()), offer.size(), msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      return Fail("webrtc: set remote description: unparsable SDP");
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(s_->webrtc, "set-remote-description", desc, p);
    auto reply = WaitPromise(p, "set remote description");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    if (!reply) return Fail(reply.error());
    if (*reply) gst_structure_free(*reply);
    std::vector<ICECandidateInit> early;
    {
      std::lock_guard lk(s_->mu);
      s_->remote_applied = true;
      early.swap(s_->early_candidates);
    }
    for (auto& c : early) {
      guint mline = 0;
      {
        std::lock_guard lk(s_->mu);
        auto idx = LineIndex(c);
        if (!idx) continue;
        mline = *idx;
      }
      g_signal_emit_by_name(s_->webrtc, "add-ice-candidate", mline, c.Candidate.c_str());
    }
    return {};
  }

  // Needs s_->mu.
  Result<guint> LineIndex(const ICECandidateInit& c) {
    if (c.SDPMLineIndex) {
      if (*c.SDPMLineIndex >= s_->media.size()) return Fail("webrtc: add ice candidate: no such m-line");
      return guint(*c.SDPMLineIndex);
    }
    if (c.SDPMid) {
      for (size_t i = 0; i < s_->media.size(); i++)
        if (s_->media[i].mid == *c.SDPMid) return guint(i);
      return Fail("webrtc: add ice candidate: no such mid");
    }
    return guint(0);
  }

  std::string Description(const char* prop) {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down) return "";
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(s_->webrtc, prop, &d, nullptr);
    std::string text = SdpText(d);
    if (d) gst_webrtc_session_description_free(d);
    return text;
  }

  // The ICE transport carrying everything (one with max-bundle): through the
  // association's secure transport, else through the first transceiver's.
  GstWebRTCICETransport* IceTransport() {
    GstWebRTCDTLSTransport* dtls = nullptr;
    GstObject* sctp = nullptr;
    g_object_get(s_->webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      gst_object_unref(sctp);
    }
    if (!dtls) {
      GstWebRTCRTPTransceiver* tr = nullptr;
      g_signal_emit_by_name(s_->webrtc, "get-transceiver", 0, &tr);
      if (tr) {
        GstWebRTCRTPSender* snd = nullptr;
        g_object_get(tr, "sender", &snd, nullptr);
        if (snd) {
          g_object_get(snd, "transport", &dtls, nullptr);
          gst_object_unref(snd);
        }
        gst_object_unref(tr);
      }
    }
    if (!dtls) return nullptr;
    GstWebRTCICETransport* ice_tr = nullptr;
    g_object_get(dtls, "transport", &ice_tr, nullptr);
    gst_object_unref(dtls);
    return ice_tr;
  }

  static Candidate ToCandidate(const GstWebRTCICECandidateStats* st) {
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

  std::shared_ptr<State> s_;
};

// Host candidates on every local address, loopback included, so a viewer on
// the same machine can connect; no UPnP.
void SetUpNiceAgent(State* s) {
  if (!s->ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(s->ice), "agent")) {
    log::Oncef("webrtc: ICE agent without libnice access; loopback candidates unavailable");
    return;
  }
  GObject* agent = nullptr;
  g_object_get(s->ice, "agent", &agent, nullptr);
  if (!agent) return;
  s->nice_agent = agent;
  g_object_set(agent, "upnp", FALSE, nullptr);
  GList* ips = nice_interfaces_get_local_ips(TRUE);
  for (GList* l = ips; l; l = l->next) {
    auto* ip = static_cast<const char*>(l->data);
    NiceAddress addr;
    nice_address_init(&addr);
    bool link_local = g_ascii_strncasecmp(ip, "fe80", 4) == 0;
    if (!link_local && nice_address_set_from_string(&addr, ip))
      nice_agent_add_local_address(NICE_AGENT(agent), &addr);
  }
  g_list_free_full(ips, g_free);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(OnNiceComponentState), s);
}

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

  auto s = std::make_shared<State>();
  s->cfg = cfg;
  s->pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(s->pipeline);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) return Fail("webrtc: webrtcbin not available (GStreamer bad plugins and libnice plugin needed)");
  s->webrtc = GST_ELEMENT(gst_object_ref(webrtc));
  gst_bin_add(GST_BIN(s->pipeline), webrtc);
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
  s->ice = ice;
  SetUpNiceAgent(s.get());

  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), s.get());
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(OnConnectionState), s.get());
  g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(OnIceConnectionState), s.get());
  // The announcement creates public objects holding the state, so it takes a
  // weak reference; the holder is freed with the handler.
  auto* ann = new ChannelAnnounce{s};
  g_signal_connect_data(webrtc, "on-data-channel", G_CALLBACK(OnDataChannelSignal), ann,
                        [](gpointer d, GClosure*) { delete static_cast<ChannelAnnounce*>(d); }, GConnectFlags(0));

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(s->pipeline));
  gst_bus_set_sync_handler(bus, OnBusMessage, s.get(), nullptr);
  gst_object_unref(bus);

  if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    PeerConnectionGst pc(s);  // tears down in its destructor
    return Fail("webrtc: cannot start the pipeline");
  }
  return std::shared_ptr<PeerConnection>(std::make_shared<PeerConnectionGst>(s));
}

void WaitTeardowns() { Reaper::Get().WaitIdle(); }

void OnTeardownThread(std::function<void()> job) { Reaper::Get().Post(std::move(job)); }

}  // namespace orv::webrtc

#if defined(__SANITIZE_ADDRESS__)
// GLib drops a 16 KiB table allocated in its library constructor (its quark
// table grows by copying) and LeakSanitizer reports it at exit of every
// program that loads GStreamer. Only allocations made during library
// initialisation are suppressed. Seeing that needs full unwinding on malloc
// (GLib is built without frame pointers); the programs that create
// pipelines under the sanitizer (the WebRTC tests) turn it on themselves,
// since it slows every allocation of the whole program.
// OpenSSL's per-thread random contexts made on the DTLS element's threads are
// freed only when those threads end, which can be after the exit check.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libgstdtls.so\nleak:RAND_get0_public\n";
}
#endif
