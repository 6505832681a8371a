// WebRTC peer connections for viewer sessions: the host always answers a
// viewer's offer, receives the viewer's data channels and sends H.264 video and
// Opus audio as sample tracks. Nothing here exposes the media stack's types.
//
// What the layer guarantees:
// - Callbacks (local candidate, state change, incoming data channel, channel
//   open/message/close) run on the stack's own threads (one signalling thread
//   per connection) or on the connection's watchdog thread; the one exception
//   is ReleaseCandidates, which hands over the held candidates on the calling
//   thread. They may re-enter the layer (send on a channel, call Close) but
//   must not block for long.
// - Calls that wait for the stack (CreateAnswer, SetLocalDescription, and
//   AddTrack) must not be made from a callback; the first two refuse with an
//   error there instead of hanging.
// - States only move forward: new, connecting, connected, then at most one of
//   disconnected / failed (disconnected may still become failed). A viewer that
//   goes away is reported even though the transport itself does not notice:
//   a failed data-channel association (the viewer closed) or a failed ICE
//   check gives "failed"; silence from the viewer (no packet at all) for
//   Timeouts::disconnected gives "disconnected" and for Timeouts::failed
//   "failed". So that an idle viewer is never silent, a quiet line is poked
//   with a one-byte message on a data channel of the host's own (agreed out of
//   band, on a stream the viewer never uses), which the viewer's association
//   acknowledges and its application never sees (offers without data
//   channels rely on the viewer's RTCP reports instead). With the default
//   bounds a viewer that vanished is reported within about 15 s.
// - Local candidates are held back from SetLocalDescription until
//   ReleaseCandidates (or Configuration::candidate_hold), so that the answer
//   can go out first.
// - Close may be called from any thread, any number of times, also from inside
//   a callback. Once it has returned no further callback starts; when it is
//   called outside a callback it also waits for callbacks already running on
//   other threads. The media pipeline is torn down on the layer's own teardown
//   thread, never on a stack thread, and the teardown lets go of everything
//   the connection held of the stack (pipeline, ICE agent with its sockets and
//   thread, channels, tracks) even while the owner still holds the public
//   objects, which from then on report closed. WaitTeardowns() waits until
//   every closed connection is gone (tests, shutdown). The owner gets no
//   "closed" state for its own Close.
// - RTPSender::ReadRTCP blocks until the viewer asks for a key frame (picture
//   loss indication or full intra request) and fails once the connection closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv {
class Clock;  // internal/base/clock.h
}  // namespace orv

namespace orv::webrtc {

struct ICEServer {
  std::vector<std::string> URLs;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string Username;
  std::string Credential;
};

// How long the viewer may stay silent (no packet of any kind received) before
// the connection counts as disconnected, and then as failed.
struct Timeouts {
  std::chrono::milliseconds disconnected{15000};
  std::chrono::milliseconds failed{25000};
};

struct Configuration {
  std::vector<ICEServer> ICEServers;
  Timeouts timeouts;
  // Local candidates are held back from SetLocalDescription until the owner
  // calls ReleaseCandidates (after sending the answer), or this long at most.
  std::chrono::milliseconds candidate_hold{1000};
  // Gather and use relay (TURN) candidates only.
  bool relay_only = false;
  // The time the liveness bounds and the candidate hold are measured in
  // (tests drive a fake one); must outlive the connection. Null: the
  // system clock.
  Clock* clock = nullptr;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view StateName(PeerConnectionState s);

// An ICE candidate as the browser's RTCIceCandidateInit carries it.
struct ICECandidateInit {
  std::string Candidate;  // "candidate:..." without "a="
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
};
// JSON with the keys "candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"
// (absent optionals are left out).
Json ToJson(const ICECandidateInit& c);
Result<ICECandidateInit> ParseICECandidateInit(std::string_view json);

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay, Unknown };
// "host", "srflx", "prflx", "relay", "unknown".
std::string_view CandidateTypeName(CandidateType t);

struct Candidate {
  CandidateType Type = CandidateType::Unknown;
  std::string Address;
  int Port = 0;
};
struct CandidatePair {
  Candidate Local;
  Candidate Remote;
};

struct DataChannelMessage {
  bool IsString = false;
  Bytes Data;
};

// A data channel the viewer opened. Set the handlers inside OnDataChannel:
// messages that arrive before a handler is set are dropped.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& Label() const = 0;
  virtual bool IsOpen() const = 0;
  // Bytes queued and not yet sent.
  virtual uint64_t BufferedAmount() = 0;
  virtual Status Send(ByteView data) = 0;
  virtual Status SendText(std::string_view text) = 0;
  // Called once when the channel is open (at once after OnDataChannel when it
  // was announced open).
  virtual void OnOpen(std::function<void()> f) = 0;
  virtual void OnMessage(std::function<void(const DataChannelMessage&)> f) = 0;
  virtual void OnClose(std::function<void()> f) = 0;
  virtual void Close() = 0;
};

struct RTPCodecCapability {
  std::string MimeType;  // "video/H264" or "audio/opus"
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
};

// A local track written with whole samples: one H.264 access unit (Annex-B)
// or one Opus packet each.
class TrackLocalStaticSample {
 public:
  virtual ~TrackLocalStaticSample() = default;
  virtual const std::string& ID() const = 0;
  virtual const std::string& StreamID() const = 0;
  virtual const std::string& Kind() const = 0;  // "video" or "audio"
  // Before the connection is up samples are dropped; video also waits for a
  // key frame (and asks the sender's RTCP reader for one meanwhile).
  virtual Status WriteSample(ByteView data, std::chrono::microseconds duration) = 0;
};

enum class RTCPType { PictureLossIndication, FullIntraRequest };
struct RTCPPacket {
  RTCPType Type = RTCPType::PictureLossIndication;
};

class RTPSender {
 public:
  virtual ~RTPSender() = default;
  virtual std::shared_ptr<TrackLocalStaticSample> Track() const = 0;
  // Blocks until at least one key-frame request arrived; returns them all.
  // Fails once the connection is closed.
  virtual Result<std::vector<RTCPPacket>> ReadRTCP() = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // The viewer's offer. Checked at once; the stack takes it when the answer is
  // created, so that tracks added in between get the offer's payload types.
  virtual Status SetRemoteDescription(std::string_view offer_sdp) = 0;
  // Adds a send-only track ("video/H264" or "audio/opus") after the offer and
  // before the answer. Fails when the offer has no matching media section.
  virtual Result<std::shared_ptr<RTPSender>> AddTrack(const RTPCodecCapability& codec,
                                                      std::string_view track_id,
                                                      std::string_view stream_id) = 0;
  virtual Result<std::string> CreateAnswer() = 0;
  // Starts gathering local candidates. They are held back (the viewer cannot
  // use one before it has the answer) until ReleaseCandidates.
  virtual Status SetLocalDescription(std::string_view answer_sdp) = 0;
  // Call once the answer is on its way: the held candidates are delivered to
  // OnICECandidate on the calling thread before it returns, later ones as
  // they are gathered. Without the call they follow after candidate_hold.
  virtual void ReleaseCandidates() = 0;
  virtual std::string LocalDescription() = 0;
  virtual std::string RemoteDescription() = 0;

  virtual Status AddICECandidate(const ICECandidateInit& c) = 0;
  virtual PeerConnectionState ConnectionState() = 0;
  virtual std::optional<CandidatePair> SelectedCandidatePair() = 0;

  // Gathered local candidates (end-of-candidates is not reported).
  virtual void OnICECandidate(std::function<void(const ICECandidateInit&)> f) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> f) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) = 0;

  virtual void Close() = 0;
};

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& cfg);

// Waits until every closed connection has been torn down and has let go of
// everything it held of the stack (its pipeline, ICE agent, sockets and
// threads), and until every job given to OnTeardownThread has run.
void WaitTeardowns();

// Runs `job` on the layer's teardown thread after what was queued before it.
// For owners that must finish something off a thread of their own, such as
// joining the very thread that lets go of the owner.
void OnTeardownThread(std::function<void()> job);

}  // namespace orv::webrtc
