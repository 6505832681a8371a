// What the peer connection reads out of SDP and candidate text, without the
// WebRTC stack: the media sections of a viewer's offer with the payload types
// to send on, candidate lines from the viewer, and the few facts taken from
// the host's own descriptions and samples.
//
// Everything here is pure and takes one pass over its input (the offer and
// the candidates come from the viewer), so it may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/webrtc/webrtc.h"

namespace orv::webrtc {

// Candidate lines longer than this are refused (real ones are under 200 bytes).
inline constexpr size_t kMaxCandidateLine = 1024;
// Viewer candidates held before the answer is made; further ones are refused.
inline constexpr size_t kMaxEarlyCandidates = 256;

// One media section ("m=" line) of an offer.
struct OfferMedia {
  std::string kind;  // "video", "audio", "application"
  std::string mid;   // value of its first "a=mid", empty without one
  int h264_pt = -1;  // video: the H.264 payload type to send, PickH264
  int opus_pt = -1;  // audio: the first Opus payload type
};

// The media sections of an offer, in order. Lines end at LF and are read up
// to their first CR; leading white space is skipped; attributes ahead of the
// first "m=" belong to the session. Fails without a "v=" line or without any
// media section.
Result<std::vector<OfferMedia>> ParseOfferMedia(std::string_view sdp);

// The H.264 payload type to send among a video section's "rtpmap" and "fmtp"
// attribute values ("96 H264/90000", "96 level-asymmetry-allowed=1;..."):
// only packetization-mode=1 qualifies; constrained baseline (profile 42e0)
// is preferred, then any baseline (42..), then anything else; the first of
// the best rank wins. When several fmtp lines name one payload type, the last
// counts. -1 when none qualifies.
int PickH264(std::span<const std::string_view> rtpmaps, std::span<const std::string_view> fmtps);
// The first rtpmap value naming Opus, -1 without one.
int PickOpus(std::span<const std::string_view> rtpmaps);

// A viewer's candidate text as webrtcbin takes it: "a=" dropped; the empty
// text (end of candidates) stays empty. Anything that is not one
// "candidate:" line of at most kMaxCandidateLine bytes is refused.
Result<std::string> CandidateLine(std::string_view candidate);

// The offer's m-line a viewer's candidate belongs to: its sdpMLineIndex when
// it has one, else the section with its sdpMid, else the first. Fails for an
// index or mid the offer does not have.
Result<unsigned> CandidateMLine(std::span<const OfferMedia> media, const ICECandidateInit& c);

// A host candidate as webrtcbin reports it (`candidate` without "a=", the
// m-line index), with what the viewer needs besides: the mid of that m-line
// in the offer (with bundling the first one's for any index past the end)
// and the host's ICE user name fragment when known.
ICECandidateInit LocalCandidate(std::string candidate, unsigned mline, std::span<const OfferMedia> media,
                                std::string_view ufrag);

// The value of the first "a=ice-ufrag:" in the host's own description.
std::string IceUfrag(std::string_view sdp);

// True when an Annex B access unit holds an IDR slice or a sequence
// parameter set.
bool IsH264KeyFrame(ByteView au);

}  // namespace orv::webrtc
