// What the host's peer connection and the loopback viewer both do with a
// webrtcbin: start GStreamer, wait for the element's promises, move session
// descriptions in and out as SDP text, and give libnice the local addresses,
// loopback included.
//
// Threading: any thread but the element's own "webrtc:pc" thread, on which
// waiting for a promise never returns.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/webrtc/gst_ptr.h"

namespace orv::webrtc {

// gst_init once per process.
void InitGst();

std::string ErrorText(const GError* e);
// The description as SDP text; empty for none.
std::string SdpText(const GstWebRTCSessionDescription* d);
// `sdp` as a description of `type`; fails on text GStreamer cannot parse.
Result<GstPtr<GstWebRTCSessionDescription>> ParseDescription(std::string_view sdp, GstWebRTCSDPType type);

// Emits `signal` ("create-offer", "create-answer", "set-local-description",
// "set-remote-description") on `webrtcbin` with `arg` (options or a
// description, may be null) and a promise, and waits for the reply. Errors
// read "<what>: no reply" or "<what>: <the element's error>". The reply may
// be null.
Result<GstPtr<GstStructure>> Await(GstElement* webrtcbin, const char* signal, gpointer arg, std::string_view what);
// "create-offer" or "create-answer": the description made, as its owner.
Result<GstPtr<GstWebRTCSessionDescription>> CreateDescription(GstElement* webrtcbin, GstWebRTCSDPType type,
                                                             std::string_view what);

// Host candidates on every local address but link-local IPv6, loopback
// included (libnice leaves loopback out), and no UPnP. False when the ICE
// agent gives no access to libnice.
bool UseLocalAddresses(GstWebRTCICE* ice);

// A candidate as webrtcbin reports it, without "a="; empty for the end of
// candidates.
std::string CandidateText(const gchar* candidate);

}  // namespace orv::webrtc
