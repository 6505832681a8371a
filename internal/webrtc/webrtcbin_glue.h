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
#include <vector>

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
// An sctpenc packet task restarted by an event that raced the stop is ended
// too. Returns how many elements or tasks had to be stopped one by one.
int StopPipeline(GstElement* pipeline);

// GStreamer 1.22's DTLS elements tie the handlers they put on their DTLS
// connection to their own lifetime, and the connection is often finalised on
// the system clock's thread, when the last retransmission timer of its
// handshake fires. An element finalised on another thread at that moment
// makes GLib abort ("invalid_closure_notify"). So a closing connection's
// "dtlsenc" and "dtlsdec" elements are taken out before the pipeline goes
// and let go on the clock's thread once everything else of it is gone: the
// elements and their connections then always end on that one thread.
using DtlsElements = std::vector<GstPtr<GstElement>>;
// The DTLS elements inside a stopped `bin`, at any depth.
DtlsElements TakeDtlsElements(GstElement* bin);
// Hands the last references to the system clock's thread, which drops them
// at once. Call after every other reference to the pipeline is gone.
void LetGoOnTheClockThread(DtlsElements elements);

}  // namespace orv::webrtc
