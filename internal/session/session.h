// One remote viewer's connection, from the viewer's offer to the close. The
// session owns the peer connection and its negotiation and delegates the rest:
// admission (admission.h), the control messages and data channels
// (control.h: each feature is a Subsystem registered with the dispatcher),
// the video stream and stills (stream.h), the cursor and statistics
// (reporters.h), and the input worker (input_worker.h). What it uses of the
// device comes from PlatformServices (platform.h).
#pragma once

#include <atomic>
#include <chrono>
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
#include "internal/files/files.h"
#include "internal/input/input.h"
#include "internal/session/admission.h"
#include "internal/session/auth.h"
#include "internal/session/channel.h"
#include "internal/session/approve.h"
#include "internal/session/control.h"
#include "internal/session/input_worker.h"
#include "internal/session/pending.h"
#include "internal/session/platform.h"
#include "internal/session/relay.h"
#include "internal/session/reporters.h"
#include "internal/session/stream.h"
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
  // The agent's table of requests waiting for the local user. Null: "ask"
  // is refused as if the device took no requests.
  std::shared_ptr<AskTable> Asks;
  // How long a request waits for the local user's answer.
  std::chrono::milliseconds AskTimeout{std::chrono::seconds(300)};
  std::string ViewerIP;
  std::function<std::vector<Peer>(const std::string& sid)> Peers;
  std::function<std::vector<Controller>()> Controllers;
  // The agent's file-transfer service, shared by every session; serves the
  // "file" channel. Null: the channel's messages are dropped.
  std::shared_ptr<files::Service> Files;

  // The device's services (capture, input, keyboard layout, encoder). Null:
  // the device's own without input (NewPlatformServices(nullptr)).
  std::shared_ptr<PlatformServices> Services;
  // Seams for tests: the peer-connection maker (the WebRTC stack when empty)
  // and its peer-gone time-outs.
  PeerConnectionFactory NewPeerConnection;
  std::optional<webrtc::Timeouts> PeerTimeouts;
  // Features beyond the built-in ones (files, clipboard, audio, ...): each
  // makes one Subsystem per session, registered after the built-in ones.
  std::vector<SubsystemFactory> Subsystems;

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

// Threads and locks:
//  - New, HandleOffer and AddICE run on the signaling thread; Close, the
//    observers (Authed, ViewerName, ...), SetPerm and SendPeers on any thread.
//  - A relay session has no peer connection: RunRelay runs on a thread the
//    caller gives it, and the relay's control, input and file messages are
//    handled there, as the data channels' are on the WebRTC callback thread.
//    The relay connection's locks are never taken while mu_ is held.
//  - The peer connection's callbacks (state, candidates, data channels and
//    their messages) run on the WebRTC callback thread; they never block:
//    admission checks a proof there, everything slow goes to a thread of the
//    session's own (StartSessionThread), which holds the session until it returns.
//  - Those threads: the RTCP reader, the video stream, the cursor loop, the
//    still taker, delayed closes and deadlines. Close fires the StopSignal;
//    WaitStopped joins them all. No thread is detached.
//  - mu_ guards the channels, the track, quality, the admission and closing
//    flags and the input worker; it is held only to copy, never across I/O
//    or a call into a part. threads_mu_ guards the thread list. The parts
//    (Admission, FrameGeometry, KeyFrameRequest, CursorStats, Stills) each
//    guard their own state.
class Session final : public SessionContext, public std::enable_shared_from_this<Session> {
 public:
  static Result<std::shared_ptr<Session>> New(std::string sid, std::string viewer, std::shared_ptr<Signaler> sig,
                                              Options opt);
  // A session over the relay connection `relay` (NewRelaySession): no
  // signaler, no peer connection; RunRelay drives it.
  static Result<std::shared_ptr<Session>> NewRelay(std::string sid, std::string viewer,
                                                   std::shared_ptr<RelayConn> relay, Options opt);
  ~Session() override;

  const std::string SID;
  const std::string Viewer;

  Status HandleOffer(std::string_view offer_sdp);
  void AddICE(std::string_view payload);
  // Idempotent and safe from any thread.
  void Close();
  // Waits until every thread of the session has ended and joins it (after
  // Close; the loops run until then).
  void WaitStopped();

  // A relay session's whole life, on a thread the caller gives it: waits for
  // the viewer to join, challenges it, and serves the relay's messages until
  // the connection ends; then closes the session and joins its threads.
  void RunRelay();
  // How long RunRelay waits for the viewer to join the relay.
  std::chrono::milliseconds RelayReadyWait{std::chrono::seconds(60)};

  // Admits the viewer once, after a proof or the local user's approval;
  // false when it was closed or already admitted.
  bool Admit();

  std::string ViewerAddr();
  std::pair<ViewerInfo, std::string> ViewerDetail();
  void SetPerm(const Perm& p);
  void SendPeers(const std::vector<Peer>& peers);

  // Observers, any thread.
  bool Authed();
  bool Closed();
  std::string ViewerName();
  std::string TransportName() const { return transport_.empty() ? "webrtc" : transport_; }
  bool Relay();
  // The video as negotiated: H264 once the offer got a video track.
  VideoMode Video();
  Quality CurrentQuality();
  Perm CurrentPerm() const { return PermFromBits(perm_bits_.load()); }
  std::vector<Peer> Peers();

  // SessionContext, for the subsystems.
  const std::string& Id() const override { return SID; }
  void SendCtrl(const OrderedJson& msg) override;
  void CloseSoon() override;
  bool Allowed(uint32_t bit) const override { return (perm_bits_.load() & bit) == 0; }
  std::shared_ptr<webrtc::TrackLocalStaticSample> AudioTrack() const override;
  AudioSink AudioOut() const override;
  bool AudioOnAdmission() const override;
  audio::Config AudioSettings() const override { return opt_.AudioCfg; }
  capture::Meta FrameMeta() override { return geometry_.Get(); }

 private:
  class ViewControl;
  class InputChannel;
  class VideoChannel;
  class FileChannel;

  Session(std::string sid, std::string viewer, std::shared_ptr<Signaler> sig, Options opt, std::string transport,
          std::shared_ptr<RelayConn> relay);
  // What New and NewRelay share: services, grabber, parts and subsystems.
  static Status Init(Session& me);
  // Admits the viewer (see Admit) with the key it was admitted with; on the
  // relay that key first derives the ciphers, and "h264" asks for H.264.
  bool Admit(const std::string& viewer_key, bool h264);
  // The relay's messages, on the relay read thread.
  void OnRelayText(std::string_view text);
  void OnRelayFrame(uint8_t channel, uint8_t flags, ByteView payload);

  void OnDataChannel(const std::shared_ptr<webrtc::DataChannel>& dc);
  void OnStateChange(webrtc::PeerConnectionState st);
  void OnCtrl(std::string_view text);
  void OnInput(std::string_view text);
  void OnAuth(std::string_view text);
  // True when a message of `size` bytes on the channel `label` is over its
  // limit (limits.h) and must be dropped; logged once per session.
  bool DropOversized(std::string_view label, bool text, size_t size);
  void SetVideo(std::shared_ptr<Channel> video);
  void SetQuality(const CtrlMsg& m);
  void maybeStartStream();
  std::shared_ptr<Channel> video();
  void CloseAfter(std::chrono::milliseconds delay);
  void RtcpLoop(std::shared_ptr<webrtc::RTPSender> sender);
  // Runs body on a thread of the session's own. Each holds the session until
  // its body returns, and is joined by WaitStopped, by a later StartSessionThread
  // once it has ended, or by the destructor: a session leaves no thread.
  void StartSessionThread(std::function<void()> body);
  // Runs fn on this session after d unless it is gone by then.
  void after(std::chrono::milliseconds d, std::function<void(Session&)> fn);
  void ConnectDeadline();
  void AdmitDeadline();
  // True while the viewer waits for the local user's approval: the admission
  // deadline does not run out meanwhile.
  bool AwaitingApproval();
  void OnAsk(std::string_view text);
  void WaitForApproval(std::shared_ptr<AskEntry> entry);

  const std::shared_ptr<Signaler> sig_;
  Options opt_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  const std::string transport_;  // "" for WebRTC sessions
  const std::shared_ptr<RelayConn> relay_;  // relay sessions only
  // Serialises admissions (passcode and approval may race), so the relay's
  // ciphers are derived once and before anything is sealed. Taken before mu_.
  std::mutex admit_mu_;
  std::shared_ptr<input::Injector> injector_;  // from the services; may be null
  std::unique_ptr<capture::Grabber> grabber_;

  // The parts; made in New, before any callback can run.
  std::unique_ptr<Admission> admission_;
  ControlDispatcher dispatcher_;
  StopSignal stop_;
  FrameGeometry geometry_;
  KeyFrameRequest key_frame_;
  std::unique_ptr<CursorStats> reporter_;
  std::unique_ptr<Stills> stills_;
  std::shared_ptr<FileChannel> file_channel_;

  mutable std::mutex mu_;
  std::shared_ptr<Channel> ctrl_;
  std::shared_ptr<Channel> video_;
  std::shared_ptr<webrtc::TrackLocalStaticSample> track_;
  bool use_h264_ = false;
  std::shared_ptr<webrtc::TrackLocalStaticSample> audio_track_;
  AudioConfig audio_cfg_;
  bool authed_ = false;
  Quality quality_;
  bool stream_started_ = false;
  bool closed_ = false;
  bool connected_ = false;  // the peer connection has been connected
  // The input worker, made with the first input event after admission.
  std::shared_ptr<InputWorker> input_;
  // The viewer's request to the local user, while one is open, and on the
  // relay the key and H.264 wish it came with.
  std::shared_ptr<AskEntry> ask_;
  std::string ask_pub_;
  bool ask_h264_ = false;
  // The key the viewer was admitted with (fingerprint or relay key).
  std::string bind_remote_;

  std::atomic<uint32_t> perm_bits_{0};
  std::atomic<bool> oversize_logged_{false};

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // its body has returned
  };
  std::mutex threads_mu_;
  std::vector<Worker> threads_;
};

}  // namespace orv::session
