// The send-only tracks: `appsrc ! rtph264pay` or `appsrc ! rtpopuspay` into a
// webrtcbin sink pad requested with the offer's payload type before the
// answer. The owner writes samples from its own thread; key-frame requests
// arrive on a streaming thread (OnUpstreamEvent) and wait for the owner's
// RTCP reader.
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include "internal/base/crypto.h"
#include "internal/webrtc/connection_gst.h"

namespace orv::webrtc {
namespace {

using namespace std::chrono_literals;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* t = static_cast<TrackState*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev && gst_video_event_is_force_key_unit(ev)) {
    gboolean all_headers = FALSE;
    gst_video_event_parse_upstream_force_key_unit(ev, nullptr, &all_headers, nullptr);
    t->sender->Push(RTCPPacket{all_headers ? RTCPType::FullIntraRequest : RTCPType::PictureLossIndication});
  }
  return GST_PAD_PROBE_OK;
}

class TrackGst final : public TrackLocalStaticSample {
 public:
  TrackGst(std::shared_ptr<State> s, std::shared_ptr<TrackState> t, std::string id, std::string stream)
      : s_(std::move(s)), t_(std::move(t)), id_(std::move(id)), stream_(std::move(stream)) {}
  const std::string& ID() const override { return id_; }
  const std::string& StreamID() const override { return stream_; }
  const std::string& Kind() const override { return t_->kind; }

  Status WriteSample(ByteView data, std::chrono::microseconds duration) override {
    if (data.empty()) return {};
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down || s_->closing) return Fail("webrtc: connection closed");
    {
      std::lock_guard slk(s_->mu);
      if (s_->state != PeerConnectionState::Connected) return {};  // nobody to send to yet
    }
    GstClockTime dur = static_cast<GstClockTime>(duration.count()) * GST_USECOND;
    auto buf = Adopt(gst_buffer_new_memdup(data.data(), data.size()));
    GST_BUFFER_DURATION(buf.get()) = dur;
    if (t_->kind == "video") {
      bool key = IsH264KeyFrame(data);
      std::lock_guard tlk(t_->mu);
      if (!t_->seen_key && !key) {
        auto now = std::chrono::steady_clock::now();
        if (now - t_->last_key_request > 500ms) {
          t_->last_key_request = now;
          t_->sender->Push(RTCPPacket{RTCPType::PictureLossIndication});
        }
        return {};
      }
      t_->seen_key = true;
      if (!key) GST_BUFFER_FLAG_SET(buf.get(), GST_BUFFER_FLAG_DELTA_UNIT);
    } else {
      // Audio carries its own clock: start at the pipeline's running time and
      // add durations, resynchronising after a pause in the capture.
      std::lock_guard tlk(t_->mu);
      GstClockTime now = RunningTime();
      if (t_->next_pts == GST_CLOCK_TIME_NONE || now == GST_CLOCK_TIME_NONE ||
          t_->next_pts + 200 * GST_MSECOND < now || t_->next_pts > now + GST_SECOND)
        t_->next_pts = now == GST_CLOCK_TIME_NONE ? 0 : now;
      GST_BUFFER_PTS(buf.get()) = t_->next_pts;
      t_->next_pts += dur;
    }
    // The source takes the buffer over.
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(t_->appsrc.get()), buf.release());
    if (r != GST_FLOW_OK) return Failf("webrtc: push sample: {}", gst_flow_get_name(r));
    return {};
  }

 private:
  // With live_mu held.
  GstClockTime RunningTime() {
    auto clock = Adopt(gst_element_get_clock(s_->pipeline.get()));
    if (!clock) return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock.get());
    GstClockTime base = gst_element_get_base_time(s_->pipeline.get());
    return now > base ? now - base : 0;
  }
  std::shared_ptr<State> s_;
  std::shared_ptr<TrackState> t_;
  std::string id_, stream_;
};

class SenderGst final : public RTPSender {
 public:
  SenderGst(std::shared_ptr<State> s, std::shared_ptr<SenderState> q, std::shared_ptr<TrackLocalStaticSample> t)
      : s_(std::move(s)), q_(std::move(q)), t_(std::move(t)) {}
  std::shared_ptr<TrackLocalStaticSample> Track() const override { return t_; }
  Result<std::vector<RTCPPacket>> ReadRTCP() override {
    std::unique_lock lk(q_->mu);
    q_->cv.wait(lk, [&] { return q_->closed || !q_->pending.empty(); });
    if (q_->closed) return Fail("webrtc: connection closed");
    std::vector<RTCPPacket> out;
    out.swap(q_->pending);
    return out;
  }

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<SenderState> q_;
  std::shared_ptr<TrackLocalStaticSample> t_;
};

// The payloader and source of a track, added to the pipeline and linked;
// taken out again when this goes before Keep.
class Branch {
 public:
  Branch(GstElement* pipeline, GstElement* src, GstElement* pay) : pipeline_(pipeline), src_(src), pay_(pay) {
    gst_bin_add_many(GST_BIN(pipeline_), src_, pay_, nullptr);
  }
  ~Branch() {
    if (pipeline_) gst_bin_remove_many(GST_BIN(pipeline_), src_, pay_, nullptr);
  }
  void Keep() { pipeline_ = nullptr; }

 private:
  GstElement* pipeline_;
  GstElement* src_;
  GstElement* pay_;
};

uint32_t RandomSsrc() {
  uint32_t ssrc = 0;
  Bytes rnd = crypto::RandomBytes(4);
  if (rnd.size() == 4) ssrc = (uint32_t(rnd[0]) << 24) | (uint32_t(rnd[1]) << 16) | (uint32_t(rnd[2]) << 8) | rnd[3];
  return ssrc == 0 ? 0x4f525631 : ssrc;
}

}  // namespace

void SenderState::Push(RTCPPacket p) {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    pending.push_back(p);
  }
  cv.notify_all();
}

void SenderState::Close() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  cv.notify_all();
}

Result<std::shared_ptr<RTPSender>> AddTrackGst(const std::shared_ptr<State>& s, const RTPCodecCapability& codec,
                                               std::string_view track_id, std::string_view stream_id) {
  std::string mime = Lower(codec.MimeType);
  bool video = mime == "video/h264";
  if (!video && mime != "audio/opus") return Failf("webrtc: add track: unsupported codec {}", codec.MimeType);
  int pt = -1;
  int index = 0;
  {
    std::lock_guard lk(s->mu);
    if (s->offer.empty()) return Fail("webrtc: add track: no offer");
    if (s->remote_applied) return Fail("webrtc: add track: answer already created");
    // The sink pad is named after the offer's m-line the track answers:
    // webrtcbin ties pad sink_N to m-line N, so an audio track added alone
    // (no video track) must not take m-line 0 when that is the video section.
    for (size_t i = 0; i < s->media.size(); ++i) {
      const auto& m = s->media[i];
      if (video && m.kind == "video" && m.h264_pt >= 0) {
        pt = m.h264_pt;
        index = int(i);
        break;
      }
      if (!video && m.kind == "audio" && m.opus_pt >= 0) {
        pt = m.opus_pt;
        index = int(i);
        break;
      }
    }
    for (auto& t : s->tracks)
      if (t->kind == (video ? "video" : "audio")) return Fail("webrtc: add track: already added");
  }
  if (pt < 0) return Failf("webrtc: add track: the offer has no {}", video ? "H.264 video" : "Opus audio");

  const uint32_t ssrc = RandomSsrc();
  auto caps = Adopt(video ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                                G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                                G_TYPE_INT, pt, "packetization-mode", G_TYPE_STRING, "1", "ssrc",
                                                G_TYPE_UINT, ssrc, nullptr)
                          : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                                G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload",
                                                G_TYPE_INT, pt, "encoding-params", G_TYPE_STRING, "2", "ssrc",
                                                G_TYPE_UINT, ssrc, nullptr));
  // Floating references, sunk into ours.
  auto src = Adopt(gst_element_factory_make("appsrc", nullptr));
  auto pay = Adopt(gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr));
  if (!src || !pay) return Fail("webrtc: add track: GStreamer RTP elements missing");
  gst_object_ref_sink(src.get());
  gst_object_ref_sink(pay.get());
  auto src_caps = Adopt(video ? gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au")
                              : gst_caps_from_string("audio/x-opus,channel-mapping-family=0,channels=2,rate=48000"));
  g_object_set(src.get(), "caps", src_caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
               video ? TRUE : FALSE, "max-bytes", guint64(8 << 20), nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(src.get()), "leaky-type"))
    gst_util_set_object_arg(G_OBJECT(src.get()), "leaky-type", "downstream");
  g_object_set(pay.get(), "pt", guint(pt), "ssrc", ssrc, nullptr);
  if (video) {
    g_object_set(pay.get(), "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay.get()), "aggregate-mode", "zero-latency");
  }

  Branch branch(s->pipeline.get(), src.get(), pay.get());
  if (!gst_element_link(src.get(), pay.get())) return Fail("webrtc: add track: cannot link payloader");
  std::string pad_name = fmt::format("sink_{}", index);
  GstPadTemplate* tmpl = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(s->webrtc.get()), "sink_%u");
  auto sink = Adopt(gst_element_request_pad(s->webrtc.get(), tmpl, pad_name.c_str(), caps.get()));
  if (!sink) return Fail("webrtc: add track: webrtcbin refused a sink pad");
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid"))
    g_object_set(sink.get(), "msid", std::string(stream_id).c_str(), nullptr);
  auto paysrc = Adopt(gst_element_get_static_pad(pay.get(), "src"));
  GstPadLinkReturn lr = gst_pad_link(paysrc.get(), sink.get());
  GstWebRTCRTPTransceiver* raw_trans = nullptr;
  g_object_get(sink.get(), "transceiver", &raw_trans, nullptr);
  auto trans = Adopt(raw_trans);
  if (lr != GST_PAD_LINK_OK || !trans) {
    gst_element_release_request_pad(s->webrtc.get(), sink.get());
    return Fail("webrtc: add track: cannot link to webrtcbin");
  }
  g_object_set(trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               caps.get(), nullptr);
  if (video) g_object_set(trans.get(), "do-nack", TRUE, nullptr);
  branch.Keep();

  auto t = std::make_shared<TrackState>();
  t->kind = video ? "video" : "audio";
  t->sender = std::make_shared<SenderState>();
  t->appsrc = std::move(src);
  if (video) {
    auto srcpad = Adopt(gst_element_get_static_pad(t->appsrc.get(), "src"));
    t->key_requests = PadProbe(srcpad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent, t.get());
  }
  gst_element_sync_state_with_parent(pay.get());
  gst_element_sync_state_with_parent(t->appsrc.get());
  {
    std::lock_guard lk(s->mu);
    s->tracks.push_back(t);
  }
  auto track = std::make_shared<TrackGst>(s, t, std::string(track_id), std::string(stream_id));
  return std::shared_ptr<RTPSender>(std::make_shared<SenderGst>(s, t->sender, track));
}

}  // namespace orv::webrtc
