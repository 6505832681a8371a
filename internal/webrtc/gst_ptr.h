// Owning holders for GStreamer and GLib objects: every reference the WebRTC
// layer takes is one of these, so that nothing is released by hand.
//
//   GstPtr<T>     unique_ptr whose deleter releases T the way T is released
//                 (objects, caps, buffers, messages, promises, structures,
//                 session descriptions, SDP messages, errors, strings, ...)
//   Adopt(p)      takes over a reference the caller was given (transfer full)
//   Ref(p)        takes a reference of its own to a borrowed object
//                 (transfer none)
//   StringList    a GList of g_free'd strings
//   SignalHandler disconnects its handler when it goes
//   PadProbe      removes its probe when it goes
//
// Threading: the holders are plain values; use each from one thread at a time.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>

namespace orv::webrtc {

struct GstUnref {
  // Every GObject: elements, pads, buses, clocks, transports, channels, ...
  void operator()(gpointer object) const { g_object_unref(object); }
  void operator()(GstCaps* p) const { gst_caps_unref(p); }
  void operator()(GstBuffer* p) const { gst_buffer_unref(p); }
  void operator()(GstMessage* p) const { gst_message_unref(p); }
  void operator()(GstEvent* p) const { gst_event_unref(p); }
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
  void operator()(GstStructure* p) const { gst_structure_free(p); }
  void operator()(GstIterator* p) const { gst_iterator_free(p); }
  void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
  void operator()(GstWebRTCSessionDescription* p) const { gst_webrtc_session_description_free(p); }
  void operator()(GstWebRTCICECandidateStats* p) const { gst_webrtc_ice_candidate_stats_free(p); }
  void operator()(GBytes* p) const { g_bytes_unref(p); }
  void operator()(GError* p) const { g_error_free(p); }
  void operator()(gchar* p) const { g_free(p); }
};

template <typename T>
using GstPtr = std::unique_ptr<T, GstUnref>;

template <typename T>
GstPtr<T> Adopt(T* p) {
  return GstPtr<T>(p);
}

// A reference of our own to a GObject we were lent.
template <typename T>
GstPtr<T> Ref(T* p) {
  return GstPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}
inline GstPtr<GstCaps> Ref(GstCaps* p) { return GstPtr<GstCaps>(p ? gst_caps_ref(p) : nullptr); }

// A list of strings, as libnice's address lists come.
struct StringListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_free); }
};
using StringList = std::unique_ptr<GList, StringListFree>;

// A connected signal handler, disconnected (and the object let go) when this
// goes. Holds the object so that the disconnect is always safe.
class SignalHandler {
 public:
  SignalHandler() = default;
  SignalHandler(gpointer object, const char* signal, GCallback cb, gpointer data)
      : object_(Ref(G_OBJECT(object))), id_(g_signal_connect(object, signal, cb, data)) {}
  // With a destroy notification for `data`, called once the handler is gone.
  SignalHandler(gpointer object, const char* signal, GCallback cb, gpointer data, GClosureNotify destroy)
      : object_(Ref(G_OBJECT(object))), id_(g_signal_connect_data(object, signal, cb, data, destroy, GConnectFlags(0))) {}
  SignalHandler(SignalHandler&& o) noexcept : object_(std::move(o.object_)), id_(std::exchange(o.id_, 0)) {}
  SignalHandler& operator=(SignalHandler&& o) noexcept {
    if (this != &o) {
      Disconnect();
      object_ = std::move(o.object_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~SignalHandler() { Disconnect(); }

  void Disconnect() {
    if (object_ && id_ != 0 && g_signal_handler_is_connected(object_.get(), id_))
      g_signal_handler_disconnect(object_.get(), id_);
    id_ = 0;
    object_.reset();
  }

 private:
  GstPtr<GObject> object_;
  gulong id_ = 0;
};

// A probe on a pad, removed (and the pad let go) when this goes.
class PadProbe {
 public:
  PadProbe() = default;
  PadProbe(GstPad* pad, GstPadProbeType type, GstPadProbeCallback cb, gpointer data)
      : pad_(Ref(pad)), id_(gst_pad_add_probe(pad, type, cb, data, nullptr)) {}
  PadProbe(PadProbe&& o) noexcept : pad_(std::move(o.pad_)), id_(std::exchange(o.id_, 0)) {}
  PadProbe& operator=(PadProbe&& o) noexcept {
    if (this != &o) {
      Remove();
      pad_ = std::move(o.pad_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~PadProbe() { Remove(); }

  void Remove() {
    if (pad_ && id_ != 0) gst_pad_remove_probe(pad_.get(), id_);
    id_ = 0;
    pad_.reset();
  }

 private:
  GstPtr<GstPad> pad_;
  gulong id_ = 0;
};

}  // namespace orv::webrtc
