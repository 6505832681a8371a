// The loopback viewer over webrtcbin, as the offering side. Everything it
// learns arrives on the stack's threads and is handed over under one mutex.
#include "internal/webrtc/loopback/loopback_viewer.h"

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/webrtc/gst_ptr.h"
#include "internal/webrtc/webrtcbin_glue.h"

namespace orv::webrtc::loopback {
namespace {

// A handler that drops a message owns it: each holds its source element, and
// through it the whole pipeline.
GstBusSyncReply DropAll(GstBus*, GstMessage* msg, gpointer) {
  Adopt(msg);
  return GST_BUS_DROP;
}

}  // namespace

struct LoopbackViewer::Impl {
  ViewerOptions opt;

  // Held shared while touching the pipeline from outside; Vanish flips
  // `gone` under the exclusive lock. Members go in reverse order: handlers
  // and probes first, the pipeline last.
  std::shared_mutex live_mu;
  bool gone = false;
  GstPtr<GstElement> pipeline;
  GstPtr<GstElement> webrtc;
  std::vector<GstPtr<GstWebRTCDataChannel>> channels;
  GstWebRTCDataChannel* ctrl = nullptr;  // one of channels
  std::vector<SignalHandler> handlers;
  std::vector<PadProbe> probes;  // under mu

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> ctrl_messages;
  bool ctrl_open = false;
  int pictures = 0;
  std::function<void(const ICECandidateInit&)> on_candidate;

  void Picture() {
    {
      std::lock_guard lk(mu);
      ++pictures;
    }
    cv.notify_all();
  }

  static void OnIceCandidate(GstElement*, guint mline, gchar* cand, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string c = CandidateText(cand);
    if (c.empty()) return;
    std::function<void(const ICECandidateInit&)> f;
    {
      std::lock_guard lk(self->mu);
      f = self->on_candidate;
    }
    if (f) f(ICECandidateInit{c, std::nullopt, static_cast<uint16_t>(mline), std::nullopt});
  }

  static void OnCtrlOpen(GstWebRTCDataChannel*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lk(self->mu);
      self->ctrl_open = true;
    }
    self->cv.notify_all();
  }

  static void OnCtrlText(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lk(self->mu);
      self->ctrl_messages.emplace_back(str ? str : "");
    }
    self->cv.notify_all();
  }

  // A JPEG chunk starts with 1.
  static void OnVideoData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    gsize n = 0;
    auto* p = bytes ? static_cast<const uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
    if (p && n > 0 && p[0] == 1) static_cast<Impl*>(data)->Picture();
  }

  static GstPadProbeReturn OnRtp(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Impl*>(data)->Picture();
    return GST_PAD_PROBE_OK;
  }

  // Received media leaves webrtcbin on a new pad: count it and let a fakesink
  // take it.
  static void OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(self->pipeline.get()), sink);  // takes the floating reference
    gst_element_sync_state_with_parent(sink);
    auto sinkpad = Adopt(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sinkpad.get());
    PadProbe probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnRtp, self);
    std::lock_guard lk(self->mu);
    self->probes.push_back(std::move(probe));
  }

  Status AddChannel(const char* label) {
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(webrtc.get(), "create-data-channel", label, nullptr, &raw);
    auto ch = Adopt(raw);
    if (!ch) return Failf("loopback viewer: no data channel {}", label);
    std::string_view l(label);
    if (l == "ctrl") {
      ctrl = ch.get();
      handlers.emplace_back(ch.get(), "on-open", G_CALLBACK(OnCtrlOpen), this);
      handlers.emplace_back(ch.get(), "on-message-string", G_CALLBACK(OnCtrlText), this);
    } else if (l == "video") {
      handlers.emplace_back(ch.get(), "on-message-data", G_CALLBACK(OnVideoData), this);
    }
    channels.push_back(std::move(ch));
    return {};
  }

  void Vanish() {
    {
      std::unique_lock lk(live_mu);
      if (gone || !pipeline) return;
      gone = true;
    }
    handlers.clear();
    // Stopping joins the viewer's threads: no callback runs after this.
    if (int n = StopPipeline(pipeline.get()); n > 0) log::Infof("webrtc: {} elements had to be stopped one by one", n);
    DtlsElements dtls = TakeDtlsElements(pipeline.get());
    std::vector<PadProbe> dropped;
    {
      std::lock_guard lk(mu);
      dropped = std::move(probes);
    }
    dropped.clear();
    ctrl = nullptr;
    channels.clear();
    webrtc.reset();
    pipeline.reset();
    LetGoOnTheClockThread(std::move(dtls));
    cv.notify_all();
  }
};

LoopbackViewer::LoopbackViewer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackViewer::~LoopbackViewer() { impl_->Vanish(); }

Result<std::unique_ptr<LoopbackViewer>> LoopbackViewer::New(ViewerOptions opt) {
  InitGst();
  auto impl = std::make_unique<Impl>();
  impl->opt = opt;
  impl->pipeline = Adopt(gst_pipeline_new(nullptr));
  gst_object_ref_sink(impl->pipeline.get());
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) return Fail("loopback viewer: webrtcbin not available");
  impl->webrtc = Ref(webrtc);
  gst_bin_add(GST_BIN(impl->pipeline.get()), webrtc);
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  // libnice leaves loopback addresses out; the host is on loopback.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  UseLocalAddresses(Adopt(ice).get());
  auto bus = Adopt(gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), DropAll, nullptr, nullptr);
  impl->handlers.emplace_back(webrtc, "on-ice-candidate", G_CALLBACK(Impl::OnIceCandidate), impl.get());
  impl->handlers.emplace_back(webrtc, "pad-added", G_CALLBACK(Impl::OnPadAdded), impl.get());

  std::unique_ptr<LoopbackViewer> v(new LoopbackViewer(std::move(impl)));
  Impl& s = *v->impl_;
  if (gst_element_set_state(s.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Fail("loopback viewer: cannot start the pipeline");
  if (opt.video) {
    auto caps = Adopt(gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f"));
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(s.webrtc.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(),
                          &tr);
    if (!Adopt(tr)) return Fail("loopback viewer: no video transceiver");
  }
  for (const char* label : {"ctrl", "input", "file", "video"})
    if (auto st = s.AddChannel(label); !st) return Fail(st.error());
  return v;
}

void LoopbackViewer::OnCandidate(std::function<void(const ICECandidateInit&)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->on_candidate = std::move(f);
}

Result<std::string> LoopbackViewer::CreateOffer() {
  std::shared_lock lk(impl_->live_mu);
  if (impl_->gone) return Fail("loopback viewer: gone");
  auto offer = CreateDescription(impl_->webrtc.get(), GST_WEBRTC_SDP_TYPE_OFFER, "loopback viewer: create offer");
  if (!offer) return Fail(offer.error());
  std::string sdp = SdpText(offer->get());
  auto set = Await(impl_->webrtc.get(), "set-local-description", offer->get(), "loopback viewer: set local description");
  if (!set) return Fail(set.error());
  return sdp;
}

Status LoopbackViewer::SetAnswer(std::string_view sdp) {
  std::shared_lock lk(impl_->live_mu);
  if (impl_->gone) return Fail("loopback viewer: gone");
  auto desc = ParseDescription(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
  if (!desc) return Fail(desc.error().wrap("loopback viewer: answer"));
  auto reply = Await(impl_->webrtc.get(), "set-remote-description", desc->get(), "loopback viewer: set remote description");
  if (!reply) return Fail(reply.error());
  return {};
}

Status LoopbackViewer::AddCandidate(const ICECandidateInit& c) {
  std::shared_lock lk(impl_->live_mu);
  if (impl_->gone) return Fail("loopback viewer: gone");
  std::string cand = CandidateText(c.Candidate.c_str());
  if (cand.empty()) return {};
  g_signal_emit_by_name(impl_->webrtc.get(), "add-ice-candidate", guint(c.SDPMLineIndex.value_or(0)), cand.c_str());
  return {};
}

std::optional<Json> LoopbackViewer::WaitCtrl(std::string_view type, std::chrono::milliseconds max) {
  auto deadline = std::chrono::steady_clock::now() + max;
  std::unique_lock lk(impl_->mu);
  for (;;) {
    while (!impl_->ctrl_messages.empty()) {
      std::string text = std::move(impl_->ctrl_messages.front());
      impl_->ctrl_messages.pop_front();
      auto j = ParseJson(text);
      if (j && j->is_object() && j->value("t", "") == type) return *j;
    }
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout && impl_->ctrl_messages.empty())
      return std::nullopt;
  }
}

Status LoopbackViewer::SendCtrl(std::string_view text, std::chrono::milliseconds max) {
  {
    std::unique_lock lk(impl_->mu);
    if (!impl_->cv.wait_for(lk, max, [&] { return impl_->ctrl_open; }))
      return Fail("loopback viewer: ctrl channel not open");
  }
  std::shared_lock lk(impl_->live_mu);
  if (impl_->gone || !impl_->ctrl) return Fail("loopback viewer: gone");
  std::string t(text);
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_string_full(impl_->ctrl, t.c_str(), &err);
  auto e = Adopt(err);
  if (!ok) return Failf("loopback viewer: send: {}", ErrorText(e.get()));
  return {};
}

bool LoopbackViewer::WaitPicture(std::chrono::milliseconds max) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, max, [&] { return impl_->pictures > 0; });
}

void LoopbackViewer::Vanish() { impl_->Vanish(); }

bool InLoopbackNamespace() {
  const char* ns = std::getenv("ORV_WEBRTC_NETNS");
  return ns && std::string_view(ns) == "1";
}

bool EnterLoopbackNamespace(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return false;
  if (std::getenv("ORV_WEBRTC_NETNS")) return InLoopbackNamespace();
  const char* variants[][2] = {{"-n", "unshare -n true"}, {"-rn", "unshare -rn true"}};
  for (auto& v : variants) {
    std::string probe = std::string(v[1]) + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) continue;
    setenv("ORV_WEBRTC_NETNS", "1", 1);
    std::vector<std::string> args = {"unshare", v[0], "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                     "/proc/self/exe"};
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) args.back() = std::string(self, static_cast<size_t>(n));
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp("unshare", cargs.data());
    break;
  }
  setenv("ORV_WEBRTC_NETNS", "none", 1);
  return false;
}

ProcessUsage ReadProcessUsage() {
  ProcessUsage u;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++u.fds;
    closedir(d);
    --u.fds;  // the directory itself
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) u.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) u.rss_kib = std::atol(line.c_str() + 6);
  }
  return u;
}

void RetireIdleWorkers() {
  InitGst();
  // Threads leaving a pool are not kept for later pools.
  g_thread_pool_set_max_unused_threads(0);
  // Waits until the default task pool's threads have left it, and gives
  // GStreamer a fresh pool.
  gst_task_cleanup_all();
  g_thread_pool_stop_unused_threads();
  // The retired threads end on their own right after; nothing signals it, so
  // wait until the count has held still for a moment (bounded).
  int last = ReadProcessUsage().threads, same = 0;
  for (int i = 0; i < 200 && same < 4; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = ReadProcessUsage().threads;
    same = now == last ? same + 1 : 0;
    last = now;
  }
}

std::string ThreadNames() {
  std::map<std::string, int> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      ++names[name];
    }
    closedir(d);
  }
  std::string out;
  for (const auto& [name, n] : names) {
    if (!out.empty()) out += ", ";
    out += n > 1 ? fmt::format("{} x{}", name, n) : name;
  }
  return out;
}

}  // namespace orv::webrtc::loopback
