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

// Sets `pipeline` to NULL, then every element inside it that is still above
// NULL: when one element fails to stop, the bin leaves the rest as they were,
// and an element left running keeps its streaming thread, which the last
// unref of the pipeline then waits for forever (seen with sctpenc's task).
// Returns how many elements had to be stopped one by one.
int StopPipeline(GstElement* pipeline);

// Call on a stopped webrtcbin (or a bin holding one) before letting it go.
//
// GStreamer 1.22's DTLS elements tie the handlers they put on their DTLS
// connection to their own lifetime, and the connection is often finalised on
// the system clock's thread, when the last retransmission timer of its
// handshake fires, up to a minute after it was set. An element finalised on
// another thread at that moment makes GLib abort ("invalid_closure_notify").
// So the bin's "dtlsenc" and "dtlsdec" elements are kept here past the
// longest of those timers and let go on the clock's thread, after every timer
// due before; their connections then end with them, on one thread. They hold
// no sockets and no threads meanwhile. Returns how many were kept.
int KeepDtlsElementsPastTheirTimers(GstElement* bin);
// How long they are kept: OpenSSL's DTLS timer doubles up to 60 s.
inline constexpr GstClockTime kDtlsKeep = 61 * GST_SECOND;

}  // namespace orv::webrtc
