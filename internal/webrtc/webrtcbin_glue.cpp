#include "internal/webrtc/webrtcbin_glue.h"

#include <nice/agent.h>
#include <nice/interfaces.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace orv::webrtc {

void InitGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string ErrorText(const GError* e) { return e && e->message ? e->message : "unknown error"; }

std::string SdpText(const GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return "";
  auto t = Adopt(gst_sdp_message_as_text(d->sdp));
  return t ? t.get() : "";
}

Result<GstPtr<GstWebRTCSessionDescription>> ParseDescription(std::string_view sdp, GstWebRTCSDPType type) {
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  auto msg = Adopt(raw);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                   msg.get()) != GST_SDP_OK)
    return Fail("unparsable SDP");
  // The description takes the message over.
  return Adopt(gst_webrtc_session_description_new(type, msg.release()));
}

Result<GstPtr<GstStructure>> Await(GstElement* webrtcbin, const char* signal, gpointer arg, std::string_view what) {
  auto p = Adopt(gst_promise_new());
  g_signal_emit_by_name(webrtcbin, signal, arg, p.get());
  if (gst_promise_wait(p.get()) != GST_PROMISE_RESULT_REPLIED) return Failf("{}: no reply", what);
  const GstStructure* reply = gst_promise_get_reply(p.get());
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    auto err = Adopt(e);
    return Failf("{}: {}", what, ErrorText(err.get()));
  }
  return GstPtr<GstStructure>(reply ? gst_structure_copy(reply) : nullptr);
}

Result<GstPtr<GstWebRTCSessionDescription>> CreateDescription(GstElement* webrtcbin, GstWebRTCSDPType type,
                                                             std::string_view what) {
  const bool offer = type == GST_WEBRTC_SDP_TYPE_OFFER;
  auto reply = Await(webrtcbin, offer ? "create-offer" : "create-answer", nullptr, what);
  if (!reply) return Fail(reply.error());
  GstWebRTCSessionDescription* d = nullptr;
  if (*reply) gst_structure_get(reply->get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  auto desc = Adopt(d);
  if (!desc) return Failf("{}: no {}", what, offer ? "offer" : "answer");
  return desc;
}

bool UseLocalAddresses(GstWebRTCICE* ice) {
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) return false;
  GObject* raw = nullptr;
  g_object_get(ice, "agent", &raw, nullptr);
  auto agent = Adopt(raw);
  if (!agent) return false;
  g_object_set(agent.get(), "upnp", FALSE, nullptr);
  StringList ips(nice_interfaces_get_local_ips(TRUE));
  for (GList* l = ips.get(); l; l = l->next) {
    auto* ip = static_cast<const char*>(l->data);
    NiceAddress addr;
    nice_address_init(&addr);
    bool link_local = g_ascii_strncasecmp(ip, "fe80", 4) == 0;
    if (!link_local && nice_address_set_from_string(&addr, ip))
      nice_agent_add_local_address(NICE_AGENT(agent.get()), &addr);
  }
  return true;
}

std::string CandidateText(const gchar* candidate) {
  std::string c = candidate ? candidate : "";
  if (c.starts_with("a=")) c.erase(0, 2);
  return c;
}

namespace {

// Every element inside `bin`, at any depth, each with a reference of its own.
std::vector<GstPtr<GstElement>> ElementsIn(GstElement* bin) {
  std::vector<GstPtr<GstElement>> out;
  if (!bin || !GST_IS_BIN(bin)) return out;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        out.push_back(Ref(GST_ELEMENT(g_value_get_object(&item))));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        out.clear();
        gst_iterator_resync(it);
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

bool IsFactory(GstElement* e, const char* name) {
  GstElementFactory* f = gst_element_get_factory(e);
  const char* n = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : nullptr;
  return n && std::strcmp(n, name) == 0;
}

// sctpenc restarts its packet task whenever its source pad takes a
// reconfigure event, with no regard for the pad being about to go: an event
// that raced the pipeline's stop leaves the task running on an inactive pad,
// blocked on a packet queue nobody flushes, and the pad's finalisation then
// joins it forever. Flushing the queue needs the pad active for the moment it
// takes the flush; the task then pauses on the empty, flushing queue and is
// joined here. Returns whether there was such a task.
bool EndSctpTaskLeftRunning(GstElement* sctpenc) {
  auto pad = Adopt(gst_element_get_static_pad(sctpenc, "src"));
  if (!pad) return false;
  GstPtr<GstTask> task;
  GST_OBJECT_LOCK(pad.get());
  if (GstTask* t = GST_PAD_TASK(pad.get())) task = Ref(t);
  GST_OBJECT_UNLOCK(pad.get());
  if (!task || gst_task_get_state(task.get()) != GST_TASK_STARTED || gst_pad_is_active(pad.get())) return false;
  gst_pad_set_active(pad.get(), TRUE);
  gst_pad_send_event(pad.get(), gst_event_new_flush_start());
  gst_pad_stop_task(pad.get());
  gst_pad_set_active(pad.get(), FALSE);
  return true;
}

}  // namespace

int StopPipeline(GstElement* pipeline) {
  if (!pipeline) return 0;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  int stragglers = 0;
  for (auto& e : ElementsIn(pipeline)) {
    GstState state = GST_STATE_NULL;
    gst_element_get_state(e.get(), &state, nullptr, 0);
    if (state != GST_STATE_NULL || GST_STATE_PENDING(e.get()) != GST_STATE_VOID_PENDING) {
      gst_element_set_state(e.get(), GST_STATE_NULL);
      stragglers++;
    }
    if (IsFactory(e.get(), "sctpenc") && EndSctpTaskLeftRunning(e.get())) stragglers++;
  }
  return stragglers;
}

DtlsElements TakeDtlsElements(GstElement* bin) {
  DtlsElements out;
  for (auto& e : ElementsIn(bin)) {
    if (IsFactory(e.get(), "dtlsenc") || IsFactory(e.get(), "dtlsdec")) out.push_back(std::move(e));
  }
  return out;
}

void LetGoOnTheClockThread(DtlsElements elements) {
  if (elements.empty()) return;
  auto* held = new std::vector<GstElement*>;
  for (auto& e : elements) held->push_back(e.release());
  GstClock* clock = gst_system_clock_obtain();
  GstClockID id = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock));
  // The callback runs on the clock's thread, with the clock unlocked. No
  // destroy notification: the entry's last reference may go on any thread.
  auto let_go = [](GstClock*, GstClockTime, GstClockID, gpointer p) -> gboolean {
    auto* v = static_cast<std::vector<GstElement*>*>(p);
    for (GstElement* e : *v) gst_object_unref(e);
    delete v;
    return TRUE;
  };
  // For an invalid time the clock calls back at once itself (and has let go
  // of them); any other failure never calls back, so they go here.
  const GstClockReturn r = gst_clock_id_wait_async(id, let_go, held, nullptr);
  if (r != GST_CLOCK_OK && r != GST_CLOCK_BADTIME) {
    for (GstElement* e : *held) gst_object_unref(e);
    delete held;
  }
  gst_clock_id_unref(id);
  gst_object_unref(clock);
}

}  // namespace orv::webrtc
