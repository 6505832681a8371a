// What one peer connection over webrtcbin shares between its parts: the
// connection (peer_connection_gst.cpp), its data channels
// (data_channel_gst.cpp), its tracks (track_gst.cpp) and its liveness
// watchdog (liveness_gst.cpp). Internal to the layer.
//
// Threads that enter: the owner's (API calls, Close), webrtcbin's "webrtc:pc"
// thread (signals, promises, channel callbacks), streaming threads (RTCP and
// the key-frame probe, received packets), the watchdog thread and the
// teardown thread (Teardown). Locks, outermost first: api_mu, live_mu
// (shared by everyone touching the stack from outside, exclusive for the
// teardown), deliver_mu, mu, cb_mu; a channel's or track's own mu comes
// after live_mu and is never held with mu (a track's is held while queueing
// a key-frame request, whose lock is the innermost).
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/gate.h"
#include "internal/webrtc/gst_ptr.h"
#include "internal/webrtc/liveness.h"
#include "internal/webrtc/offer_sdp.h"
#include "internal/webrtc/webrtc.h"

namespace orv::webrtc {

struct State;

struct ChannelState {
  State* pc = nullptr;  // must outlive: every holder of this holds the state too
  std::string label;
  GstPtr<GstWebRTCDataChannel> ch;  // let go by the teardown
  std::vector<SignalHandler> handlers;  // on ch; disconnected by the teardown first
  std::mutex mu;
  std::function<void()> on_open, on_close;
  std::function<void(const DataChannelMessage&)> on_message;
  bool open_delivered = false;
  bool close_delivered = false;
};

// Key-frame requests waiting for the owner's RTCP reader.
struct SenderState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RTCPPacket> pending;
  bool closed = false;
  void Push(RTCPPacket p);
  void Close();
};

struct TrackState {
  std::string kind;  // "video" or "audio"
  std::shared_ptr<SenderState> sender;
  GstPtr<GstElement> appsrc;  // let go by the teardown
  PadProbe key_requests;      // video: on appsrc's src pad; removed by the teardown first
  std::mutex mu;
  bool seen_key = false;
  std::chrono::steady_clock::time_point last_key_request{};
  GstClockTime next_pts = GST_CLOCK_TIME_NONE;  // audio
};

struct State {
  explicit State(const Configuration& c);

  const Configuration cfg;
  Clock& clock;  // cfg.clock or the system clock
  Gate gate;

  // The stack's objects. Members go in reverse order, so the handlers and
  // probes go first and the pipeline last; the teardown lets go of them all
  // earlier, in the same order.
  GstPtr<GstElement> pipeline;
  GstPtr<GstElement> webrtc;
  GstPtr<GstWebRTCICE> ice;
  GstPtr<GObject> nice_agent;
  // A channel of our own, agreed out of band on a stream the viewer never
  // uses: a message on it makes the viewer's association acknowledge, so an
  // idle but present viewer is never silent. The viewer drops the message.
  GstPtr<GstWebRTCDataChannel> probe;
  bool probe_failed = false;  // watchdog only
  std::vector<SignalHandler> handlers;  // on webrtc and nice_agent
  std::vector<PadProbe> receive_probes;  // on every nicesrc; set on the first connect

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
  bool release_asked = false;  // ReleaseCandidates from a callback: the watchdog delivers
  std::optional<std::chrono::steady_clock::time_point> local_set;  // on `clock`
  std::mutex deliver_mu;  // keeps candidates in order
  PeerConnectionState state = PeerConnectionState::New;
  std::vector<std::shared_ptr<ChannelState>> channels;
  std::vector<std::shared_ptr<TrackState>> tracks;

  // Owner callbacks (under cb_mu).
  std::mutex cb_mu;
  std::function<void(const ICECandidateInit&)> on_candidate;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;

  // Liveness (liveness_gst.cpp).
  Liveness liveness;
  std::mutex wd_mu;
  std::condition_variable wd_cv;
  bool wd_stop = false;
  bool wd_nudged = false;  // look at once (release_asked)
  std::thread watchdog;

  // peer_connection_gst.cpp
  void Transition(PeerConnectionState next, std::string_view why);
  void DeliverCandidate(const ICECandidateInit& c);
  void ReleaseCandidates();
  void Teardown();
  // liveness_gst.cpp
  void StartWatchdog();
  void StopWatchdog();
  void Watch();
  void AttachReceiveProbes();
  void CreateProbeChannel();
  void Poke();
};

// data_channel_gst.cpp: webrtcbin's "on-data-channel" handler; `data` is a
// ChannelAnnounce, freed with the handler.
struct ChannelAnnounce {
  std::weak_ptr<State> weak;
};
void OnDataChannelSignal(GstElement*, GstWebRTCDataChannel* ch, gpointer data);
void FreeChannelAnnounce(gpointer data, GClosure*);

// track_gst.cpp: a send-only track on the offer's payload type, linked into
// webrtcbin before the answer. With api_mu held.
Result<std::shared_ptr<RTPSender>> AddTrackGst(const std::shared_ptr<State>& s, const RTPCodecCapability& codec,
                                               std::string_view track_id, std::string_view stream_id);

}  // namespace orv::webrtc
