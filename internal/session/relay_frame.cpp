#include "internal/session/relay_frame.h"

#include "internal/base/crypto.h"

namespace orv::session {
namespace {

constexpr size_t kKeySize = 32;

void PutCounter(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

uint64_t GetCounter(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Result<RelayKeys> DeriveRelayKeys(ByteView shared_secret, ByteView salt) {
  auto h2v = crypto::HkdfSha256(shared_secret, salt, AsBytes(kRelayInfoHostToViewer), kKeySize);
  if (!h2v) return Fail(h2v.error());
  auto v2h = crypto::HkdfSha256(shared_secret, salt, AsBytes(kRelayInfoViewerToHost), kKeySize);
  if (!v2h) return Fail(v2h.error());
  return RelayKeys{std::move(*h2v), std::move(*v2h)};
}

Result<Bytes> SealRelayFrame(ByteView key, uint64_t counter, uint8_t channel, uint8_t flags, ByteView payload) {
  if (payload.size() > kRelayMaxMessage - kRelayMinFrame - 2) return Fail(Error(kRelayFrameTooLong));
  uint8_t nonce[kRelayNonceSize] = {};
  PutCounter(nonce + 4, counter);
  Bytes plain;
  plain.reserve(payload.size() + 2);
  plain.push_back(channel);
  plain.push_back(flags);
  plain.insert(plain.end(), payload.begin(), payload.end());
  auto sealed = crypto::AesGcmSeal(key, ByteView(nonce, sizeof nonce), plain);
  if (!sealed) return Fail(sealed.error());
  Bytes frame;
  frame.reserve(kRelayNonceSize + sealed->size());
  frame.insert(frame.end(), nonce, nonce + sizeof nonce);
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

Result<RelayFrame> OpenRelayFrame(ByteView key, ByteView frame) {
  if (frame.size() < kRelayMinFrame) return Fail(Error(kRelayFrameShort));
  if (frame.size() > kRelayMaxMessage) return Fail(Error(kRelayFrameTooLong));
  const ByteView nonce = frame.first(kRelayNonceSize);
  auto plain = crypto::AesGcmOpen(key, nonce, frame.subspan(kRelayNonceSize));
  if (!plain) return Fail(Error(kRelayFrameUnopened));
  if (plain->size() < 2) return Fail(Error(kRelayFrameUnopened));
  RelayFrame f;
  f.Counter = GetCounter(nonce.data() + 4);
  f.Channel = (*plain)[0];
  f.Flags = (*plain)[1];
  f.Payload.assign(plain->begin() + 2, plain->end());
  return f;
}

Result<RelayFrame> RelayOpener::Open(ByteView frame) {
  auto f = OpenRelayFrame(key_, frame);
  if (!f) return f;
  if (last_ && f->Counter <= *last_) return Fail(Error(kRelayFrameReplayed));
  last_ = f->Counter;
  return f;
}

}  // namespace orv::session
