#include "internal/session/relay.h"

#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/url.h"

namespace orv::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kPlainWriteTimeout = 15s;
constexpr auto kSealedWriteTimeout = 30s;
constexpr auto kPongWriteTimeout = 5s;

}  // namespace

std::string RelayURL(std::string_view server, std::string_view sid, std::string_view token) {
  return fmt::format("{}/ws/relay?sid={}&role=host&token={}", url::WebSocketBase(server), url::QueryEscape(sid),
                     url::QueryEscape(token));
}

RelayConn::RelayConn(std::unique_ptr<ws::Conn> ws, crypto::EcdhP256 priv)
    : ws_(std::move(ws)), priv_(std::move(priv)), pub_(Base64Encode(priv_.public_key())) {}

RelayConn::~RelayConn() { Close(); }

Result<std::shared_ptr<RelayConn>> RelayConn::Dial(std::string_view server, std::string_view sid,
                                                   std::string_view token, const DialOptions& options) {
  ws::DialOptions dial;
  dial.handshake_timeout = options.HandshakeTimeout;
  dial.proxy_from_environment = false;
  dial.control_write_timeout = kPongWriteTimeout;
  dial.read_message_max = kRelayMaxMessage;
  dial.ping_renews_read_deadline = true;
  auto conn = ws::Conn::Dial(RelayURL(server, sid, token), dial);
  if (!conn) {
    const Error& err = conn.error();
    if (auto status = err.http_status()) return Fail(err.wrap(fmt::format("relay dial {}", *status)));
    return Fail(err);
  }
  auto priv = crypto::EcdhP256::Generate();
  if (!priv) {
    (*conn)->Close();
    return Fail(priv.error());
  }
  return std::shared_ptr<RelayConn>(new RelayConn(std::move(*conn), std::move(*priv)));
}

bool RelayConn::Keyed() { return keyed_.load(); }

Status RelayConn::WaitReady(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return Fail("websocket: read: i/o timeout");
    auto m = ws_->Read(left);
    if (!m) return Fail(m.error());
    if (m->text && m->data.find("relay_ready") != std::string::npos) return {};
  }
}

Status RelayConn::Derive(std::string_view peer_public, std::string_view salt_b64) {
  auto peer = Base64Decode(peer_public);
  if (!peer) return Fail(peer.error().wrap("relay: viewer key"));
  auto secret = priv_.Derive(*peer);
  if (!secret) return Fail(secret.error().wrap("relay: viewer key"));
  Bytes salt = Base64Decode(salt_b64).value_or(Bytes{});
  auto keys = DeriveRelayKeys(*secret, salt);
  if (!keys) return Fail(keys.error());
  {
    std::lock_guard lock(open_mu_);
    opener_.emplace(std::move(keys->ViewerToHost));
  }
  {
    std::lock_guard lock(mu_);
    sealer_ = std::move(keys->HostToViewer);
  }
  keyed_.store(true);
  return {};
}

Status RelayConn::SendPlain(std::string_view text) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("relay closed");
  return ws_->WriteText(text, kPlainWriteTimeout);
}

Status RelayConn::Send(uint8_t channel, uint8_t flags, ByteView payload) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("relay closed");
  if (!sealer_) return Fail("relay not keyed");
  auto frame = SealRelayFrame(*sealer_, send_ctr_, channel, flags, payload);
  if (!frame) return Fail(frame.error());
  ++send_ctr_;
  const auto n = static_cast<int64_t>(frame->size());
  pending_ += n;
  Status st = ws_->WriteBinary(*frame, kSealedWriteTimeout);
  pending_ -= n;
  return st;
}

uint64_t RelayConn::Buffered() {
  std::lock_guard lock(mu_);
  return pending_ > 0 ? static_cast<uint64_t>(pending_) : 0;
}

Status RelayConn::ReadLoop(const TextHandler& on_text, const FrameHandler& on_frame) {
  for (;;) {
    auto m = ws_->Read(read_idle);
    if (!m) return Fail(m.error());
    if (m->oversized > 0) return Failf("relay: message of {} bytes is over {}", m->oversized, kRelayMaxMessage);
    if (m->text) {
      if (!Keyed()) on_text(m->data);
      continue;
    }
    Result<RelayFrame> f = Fail(Error(kRelayFrameShort));
    {
      std::lock_guard lock(open_mu_);
      if (!opener_ || m->data.size() < kRelayMinFrame) continue;
      f = opener_->Open(AsBytes(m->data));
    }
    if (!f) {
      if (f.error().is(kRelayFrameUnopened)) log::Infof("relay: decrypt failed ({})", f.error());
      continue;
    }
    on_frame(f->Channel, f->Flags, f->Payload);
  }
}

void RelayConn::Close() {
  if (closed_.exchange(true)) return;
  ws_->Close();
}

}  // namespace orv::session
