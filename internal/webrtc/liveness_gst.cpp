// The watchdog of one connection: it releases held candidates when the owner
// does not, and once connected tells a vanished viewer by its silence
// (liveness.h), poking a quiet line through a data channel of our own.
//
// Threads: the watchdog thread (Watch, Poke, CreateProbeChannel), the
// webrtc:pc thread on the first connect (AttachReceiveProbes), streaming
// threads (OnReceived), the teardown thread (StopWatchdog).
#include <algorithm>

#include "internal/base/log.h"
#include "internal/webrtc/connection_gst.h"

namespace orv::webrtc {
namespace {

GstPadProbeReturn OnReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<State*>(data)->liveness.Heard();
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Every packet the viewer sends besides ICE checks passes a nicesrc.
void State::AttachReceiveProbes() {
  auto it = Adopt(gst_bin_iterate_recurse(GST_BIN(webrtc.get())));
  GValue v = G_VALUE_INIT;
  std::vector<PadProbe> found;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it.get(), &v)) {
      case GST_ITERATOR_OK: {
        auto* el = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(el);
        if (f && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "nicesrc") == 0) {
          if (auto pad = Adopt(gst_element_get_static_pad(el, "src")))
            found.emplace_back(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                               OnReceived, this);
        }
        g_value_reset(&v);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it.get());
        for (auto& p : found) p.Remove();
        found.clear();
        break;
      default: done = true; break;
    }
  }
  g_value_unset(&v);
  std::lock_guard lk(mu);
  for (auto& p : found) receive_probes.push_back(std::move(p));
}

void State::StartWatchdog() {
  std::lock_guard lk(wd_mu);
  if (wd_stop || watchdog.joinable()) return;
  watchdog = std::thread([this] { Watch(); });
}

void State::StopWatchdog() {
  {
    std::lock_guard lk(wd_mu);
    wd_stop = true;
  }
  wd_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

void State::Watch() {
  std::unique_lock lk(wd_mu);
  while (!wd_stop) {
    wd_cv.wait_for(lk, liveness.Period(), [&] { return wd_stop || wd_nudged; });
    if (wd_stop) break;
    wd_nudged = false;
    lk.unlock();
    bool release = false;
    {
      std::lock_guard slk(mu);
      release = !candidates_released &&
                (release_asked || (local_set && clock.Monotonic() - *local_set >= cfg.candidate_hold));
    }
    if (release) ReleaseCandidates();
    auto v = liveness.Check();
    if (v.poke) Poke();
    if (v.report) Transition(*v.report, "viewer silent");
    lk.lock();
    if (v.report == PeerConnectionState::Failed) break;
  }
}

// Stream ids are split by DTLS role: the DTLS client (our usual role, as the
// answerer) owns the even ones, so a viewer's channels never land on ours.
// webrtcbin 1.22 reports no stream count and then accepts only id 0; a later
// one that reports it gets a high even id.
void State::CreateProbeChannel() {
  bool client = false;
  {
    std::lock_guard lk(mu);
    client = local_setup_active;
  }
  if (!client) {
    log::Oncef("webrtc: no liveness channel as DTLS server; idle viewers are judged by their own traffic only");
    probe_failed = true;
    return;
  }
  GstObject* raw_sctp = nullptr;
  g_object_get(webrtc.get(), "sctp-transport", &raw_sctp, nullptr);
  auto sctp = Adopt(raw_sctp);
  if (!sctp) return;
  guint max_channels = 0;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sctp.get()), "max-channels"))
    g_object_get(sctp.get(), "max-channels", &max_channels, nullptr);
  int id = 0;
  if (max_channels >= 16) id = static_cast<int>(std::min<guint>(1022, max_channels - 1)) & ~1;
  auto opts = Adopt(gst_structure_new("options", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, id, "ordered",
                                      G_TYPE_BOOLEAN, FALSE, "max-retransmits", G_TYPE_INT, 0, nullptr));
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(webrtc.get(), "create-data-channel", "orv-liveness", opts.get(), &ch);
  if (!ch) {
    log::Oncef("webrtc: no liveness channel; idle viewers are judged by their own traffic only");
    probe_failed = true;
    return;
  }
  probe = Adopt(ch);
}

void State::Poke() {
  std::shared_lock lk(live_mu);
  if (torn_down) return;
  if (!probe && !probe_failed) CreateProbeChannel();
  if (!probe) return;
  GstWebRTCDataChannelState rs;
  g_object_get(probe.get(), "ready-state", &rs, nullptr);
  if (rs != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
  static const uint8_t byte = 0;
  auto b = Adopt(g_bytes_new_static(&byte, 1));
  GError* err = nullptr;
  gst_webrtc_data_channel_send_data_full(probe.get(), b.get(), &err);
  auto ignored = Adopt(err);  // a poke that fails is retried at the next one
}

}  // namespace orv::webrtc
