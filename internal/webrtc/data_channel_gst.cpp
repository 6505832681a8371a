// The viewer's data channels: webrtcbin announces each on its webrtc:pc
// thread, where the channel's own signals (open, close, messages) arrive
// too; the owner sends from any thread.
#include "internal/webrtc/connection_gst.h"
#include "internal/webrtc/webrtcbin_glue.h"

namespace orv::webrtc {
namespace {

void DeliverOpen(ChannelState* c) {
  std::function<void()> f;
  {
    std::lock_guard lk(c->mu);
    if (c->open_delivered) return;
    c->open_delivered = true;
    f = c->on_open;
  }
  c->pc->gate.Call([&] {
    if (f) f();
  });
}

void OnChannelOpen(GstWebRTCDataChannel*, gpointer data) { DeliverOpen(static_cast<ChannelState*>(data)); }

void OnChannelClose(GstWebRTCDataChannel*, gpointer data) {
  auto* c = static_cast<ChannelState*>(data);
  std::function<void()> f;
  {
    std::lock_guard lk(c->mu);
    if (c->close_delivered) return;
    c->close_delivered = true;
    f = c->on_close;
  }
  c->pc->gate.Call([&] {
    if (f) f();
  });
}

void DeliverMessage(ChannelState* c, DataChannelMessage&& m) {
  std::function<void(const DataChannelMessage&)> f;
  {
    std::lock_guard lk(c->mu);
    f = c->on_message;
  }
  if (!f) return;
  c->pc->gate.Call([&] { f(m); });
}

void OnChannelString(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  DataChannelMessage m;
  m.IsString = true;
  if (str) m.Data = ToBytes(str);
  DeliverMessage(static_cast<ChannelState*>(data), std::move(m));
}

void OnChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  DataChannelMessage m;
  if (bytes) {
    gsize n = 0;
    auto* p = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &n));
    if (p) m.Data.assign(p, p + n);
  }
  DeliverMessage(static_cast<ChannelState*>(data), std::move(m));
}

class DataChannelGst final : public DataChannel {
 public:
  DataChannelGst(std::shared_ptr<State> s, std::shared_ptr<ChannelState> c) : s_(std::move(s)), c_(std::move(c)) {}
  const std::string& Label() const override { return c_->label; }
  bool IsOpen() const override {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down) return false;
    return ReadyState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  uint64_t BufferedAmount() override {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down) return 0;
    guint64 n = 0;
    g_object_get(c_->ch.get(), "buffered-amount", &n, nullptr);
    return n;
  }
  Status Send(ByteView data) override {
    std::shared_lock lk(s_->live_mu);
    if (auto st = Ready(); !st) return st;
    auto b = Adopt(g_bytes_new(data.data(), data.size()));
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(c_->ch.get(), b.get(), &err);
    return Sent(ok, Adopt(err));
  }
  Status SendText(std::string_view text) override {
    std::shared_lock lk(s_->live_mu);
    if (auto st = Ready(); !st) return st;
    std::string t(text);
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(c_->ch.get(), t.c_str(), &err);
    return Sent(ok, Adopt(err));
  }
  void OnOpen(std::function<void()> f) override {
    std::lock_guard lk(c_->mu);
    c_->on_open = std::move(f);
  }
  void OnMessage(std::function<void(const DataChannelMessage&)> f) override {
    std::lock_guard lk(c_->mu);
    c_->on_message = std::move(f);
  }
  void OnClose(std::function<void()> f) override {
    std::lock_guard lk(c_->mu);
    c_->on_close = std::move(f);
  }
  void Close() override {
    std::shared_lock lk(s_->live_mu);
    if (s_->torn_down) return;
    gst_webrtc_data_channel_close(c_->ch.get());
  }

 private:
  // With live_mu held and the stack not torn down.
  GstWebRTCDataChannelState ReadyState() const {
    GstWebRTCDataChannelState rs;
    g_object_get(c_->ch.get(), "ready-state", &rs, nullptr);
    return rs;
  }
  Status Ready() const {
    if (s_->torn_down || s_->closing) return Fail("webrtc: data channel closed");
    if (ReadyState() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return Failf("webrtc: data channel {} not open", c_->label);
    return {};
  }
  static Status Sent(gboolean ok, GstPtr<GError> err) {
    if (ok) return {};
    return Failf("webrtc: send: {}", ErrorText(err.get()));
  }
  std::shared_ptr<State> s_;
  std::shared_ptr<ChannelState> c_;
};

}  // namespace

void FreeChannelAnnounce(gpointer data, GClosure*) { delete static_cast<ChannelAnnounce*>(data); }

void OnDataChannelSignal(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* ann = static_cast<ChannelAnnounce*>(data);
  auto s = ann->weak.lock();
  if (!s || s->gate.closed()) return;
  auto c = std::make_shared<ChannelState>();
  c->pc = s.get();
  c->ch = Ref(ch);
  gchar* raw_label = nullptr;
  g_object_get(ch, "label", &raw_label, nullptr);
  auto label = Adopt(raw_label);
  c->label = label ? label.get() : "";
  c->handlers.emplace_back(ch, "on-open", G_CALLBACK(OnChannelOpen), c.get());
  c->handlers.emplace_back(ch, "on-close", G_CALLBACK(OnChannelClose), c.get());
  c->handlers.emplace_back(ch, "on-message-string", G_CALLBACK(OnChannelString), c.get());
  c->handlers.emplace_back(ch, "on-message-data", G_CALLBACK(OnChannelData), c.get());
  {
    std::lock_guard lk(s->mu);
    s->channels.push_back(c);
  }
  std::shared_ptr<DataChannel> pub = std::make_shared<DataChannelGst>(s, c);
  s->gate.Call([&] {
    std::function<void(std::shared_ptr<DataChannel>)> f;
    {
      std::lock_guard lk(s->cb_mu);
      f = s->on_channel;
    }
    if (f) f(pub);
  });
  GstWebRTCDataChannelState rs;
  g_object_get(ch, "ready-state", &rs, nullptr);
  if (rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) DeliverOpen(c.get());
}

}  // namespace orv::webrtc
