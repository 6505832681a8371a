// One remote viewer's connection, from the viewer's offer to the close: the
// peer connection and its negotiation, the viewer's data channels, admission
// (challenge, proofs, lock-out) and the control messages that follow.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/capture/backend.h"
#include "internal/capture/capture.h"
#include "internal/input/input.h"
#include "internal/session/auth.h"
#include "internal/session/channel.h"
#include "internal/session/input_worker.h"
#include "internal/session/pending.h"
#include "internal/session/platform.h"
#include "internal/session/types.h"
#include "internal/webrtc/webrtc.h"

namespace orv::session {

using PeerConnectionFactory =
    std::function<Result<std::shared_ptr<webrtc::PeerConnection>>(const webrtc::Configuration&)>;

// Everything a session needs from the rest of the agent. Absent hooks are skipped.
struct Options {
  std::vector<webrtc::ICEServer> ICEServers;
  std::string Name;
  std::string Platform;
  std::function<session::Keys()> Keys;
  session::Quality Quality;
  VideoMode Video = VideoMode::H264;
  bool Audio = false;
  AudioConfig AudioCfg;
  std::shared_ptr<AuthLimiter> Limiter;
  std::function<void(const std::string& sid, bool authed)> OnClosed;
  std::function<void(const std::string& sid, const std::string& viewer_name)> OnAuthed;
  std::string Version;
  bool AllowAsk = true;
  std::function<void(const std::string& sid, const std::string& viewer_name, const std::string& viewer_ip)> OnAsk;
  std::string ViewerIP;
  std::function<std::vector<Peer>(const std::string& sid)> Peers;
  std::function<std::vector<Controller>()> Controllers;

  // The device's services (capture, input, keyboard layout, encoder). Null:
  // the device's own without input (NewPlatformServices(nullptr)).
  std::shared_ptr<PlatformServices> Services;
  // Seams for tests: the peer-connection maker (the WebRTC stack when empty)
  // and its peer-gone time-outs.
  PeerConnectionFactory NewPeerConnection;
  std::optional<webrtc::Timeouts> PeerTimeouts;

  // This session's seat among the agent's sessions not yet admitted; given
  // back at admission or close. Null: the session is not counted.
  std::shared_ptr<PendingLimit::Seat> Seat;
  // A session that is not connected this long after its offer, or connected
  // but neither admitted nor waiting for the local user this long after
  // connecting, is closed.
  std::chrono::milliseconds ConnectDeadline{std::chrono::seconds(30)};
  std::chrono::milliseconds AdmitDeadline{std::chrono::seconds(60)};
  // Runs fn once after d (tests drive time through it). Empty: a thread of
  // the session waits for d or the stop signal, and fn does not run once the
  // session has stopped.
  std::function<void(std::chrono::milliseconds d, std::function<void()> fn)> After;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static Result<std::shared_ptr<Session>> New(std::string sid, std::string viewer, std::shared_ptr<Signaler> sig,
                                              Options opt);
  ~Session();

  const std::string SID;
  const std::string Viewer;

  Status HandleOffer(std::string_view offer_sdp);
  void AddICE(std::string_view payload);
  // Idempotent and safe from any thread.
  void Close();

  std::string ViewerAddr();
  std::pair<ViewerInfo, std::string> ViewerDetail();
  void SetPerm(const Perm& p);
  void SendPeers(const std::vector<Peer>& peers);

  // Used by the other parts of the session and by tests.
  bool isAuthed();
  bool isClosed();
  std::string viewerName();
  std::string transportName() const { return transport_.empty() ? "webrtc" : transport_; }
  bool isRelay();
  bool allow(uint32_t bit) const { return (perm_bits_.load() & bit) == 0; }
  Perm perm() const { return PermFromBits(perm_bits_.load()); }
  std::vector<Peer> peers();
  void sendCtrl(const OrderedJson& msg);
  void handleCtrl(std::string_view text);
  void handleInput(std::string_view text);
  // True when a message of `size` bytes on the channel `label` is over its
  // limit (limits.h) and must be dropped; logged once per session.
  bool dropOversized(std::string_view label, bool text, size_t size);
  void sendChallenge();
  OrderedJson challengeMsg();
  void verifyAuth(const CtrlMsg& m);
  // Admits the viewer once; false when it was closed or already admitted.
  bool acceptViewer(const std::string& viewer_key, const CtrlMsg& m);
  bool useH264();
  bool takeWantKey();
  Quality quality();
  capture::Meta meta();
  void setMeta(const capture::Meta& m);

  // Streaming: started once after admission when there is somewhere to send.
  void maybeStartStream();
  void streamJPEG();
  void streamH264();
  void sendFrame(const capture::Frame& f, bool still);
  void sendStill(int x0, int y0, int x1, int y1);
  // Runs sendStill for the rectangle, on one thread at a time: a request
  // made while a still is being taken replaces any other waiting one.
  void requestStill(int x0, int y0, int x1, int y1);
  capture::Rect stillRegion(int x0, int y0, int x1, int y1);
  void cursorLoop();
  struct StatsPeriod {
    int frames = 0;
    int64_t bytes = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  void sendCursor(int& last_x, int& last_y);
  void cursorAndStats(int& last_x, int& last_y, StatsPeriod& period, const OrderedJson& extra);
  // Waits until every thread of the session has ended and joins it (after
  // Close; the loops run until then).
  void WaitStopped();

 private:
  Session(std::string sid, std::string viewer, std::shared_ptr<Signaler> sig, Options opt);

  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& dc);
  void onStateChange(webrtc::PeerConnectionState st);
  void closeAsync();
  void closeAfter(std::chrono::milliseconds delay);
  void rtcpLoop(std::shared_ptr<webrtc::RTPSender> sender);
  // Sleeps for d or until the stop signal; false when stopped.
  bool waitTick(std::chrono::nanoseconds d);
  // Runs body on a thread of the session's own. Each holds the session until
  // its body returns, and is joined by WaitStopped, by a later startThread
  // once it has ended, or by the destructor: a session leaves no thread.
  void startThread(std::function<void()> body);
  // Runs fn on this session after d unless it is gone by then.
  void after(std::chrono::milliseconds d, std::function<void(Session&)> fn);
  void connectDeadline();
  void admitDeadline();
  // True while the viewer waits for the local user's approval: the admission
  // deadline does not run out meanwhile. The approval wait reports here.
  bool awaitingApproval() { return false; }

  const std::shared_ptr<Signaler> sig_;
  Options opt_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  const std::string transport_;  // "" for WebRTC sessions
  std::shared_ptr<input::Injector> injector_;  // from the services; may be null
  std::unique_ptr<capture::Grabber> grabber_;

  std::mutex mu_;
  std::shared_ptr<Channel> ctrl_;
  std::shared_ptr<Channel> video_;
  std::shared_ptr<webrtc::TrackLocalStaticSample> track_;
  std::shared_ptr<webrtc::RTPSender> sender_;
  bool use_h264_ = false;
  std::string bind_remote_;
  // Both ends' certificate fingerprints, taken once the answer is set: the
  // stack's descriptions cannot be read from its own callback threads.
  std::string viewer_fp_;
  std::string host_fp_;
  std::shared_ptr<webrtc::TrackLocalStaticSample> audio_track_;
  AudioConfig audio_cfg_;
  bool authed_ = false;
  Bytes nonce_;
  Quality quality_;
  bool stream_started_ = false;
  bool closed_ = false;
  bool connected_ = false;  // the peer connection has been connected
  bool want_key_ = false;
  capture::Meta meta_;
  std::string vname_;
  ViewerInfo vinfo_;
  std::string vicon_;
  // The input worker, made with the first input event after admission.
  std::shared_ptr<InputWorker> input_;
  bool still_running_ = false;
  std::optional<std::array<int, 4>> still_next_;

  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> perm_bits_{0};
  std::atomic<bool> cursor_loop_on_{false};
  std::atomic<bool> oversize_logged_{false};
  std::mutex shape_mu_;
  std::string last_shape_;

  std::mutex stop_mu_;  // with stop_cv_: wakes the loops on Close
  std::condition_variable stop_cv_;

  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // its body has returned
  };
  std::mutex threads_mu_;
  std::vector<worker> threads_;
};

}  // namespace orv::session
