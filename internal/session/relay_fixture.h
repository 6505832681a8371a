// Tests only: fixed relay vectors computed with an independent
// implementation (Python's cryptography package), and a viewer that speaks
// the relay protocol over a WsTestServer connection with the plain
// primitives (ECDH, HKDF, AES-GCM), not with the relay code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/ws_test_server.h"

namespace orv::session::relay_vectors {

// Two fixed P-256 keys (scalars 0x11..11 and 0x22..22), their ECDH secret,
// a 32-byte salt 00 01 .. 1f, and the keys and frames that follow.
inline constexpr const char* kHostPub =
    "BAIX5hfwtkQ5KCePlpmeaaI6TywVK99tbN9m5bgCgtTtGUp968uXcS0t2jyoWqh2Wlb0X8dYWZZS8ol8ZTBuV5Q=";
inline constexpr const char* kViewerPub =
    "BNZak5d8qj0bCBhS/1ennkZfFmBXcwS66tUF3TpIWJzzUBheiVNy32Ih6joTdVfkc/3bZ1XwW9UHw8Uz/OnJEoU=";
inline constexpr const char* kShared = "ccfc261f58193c98ca4ad4a53bbac6f0ee29bc4d48438090446908622ca79af6";
inline constexpr const char* kSalt = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr const char* kHostToViewer = "3bfa93bea3e1d505c8f88a147b1cc27fee7e13bc1d27d6e69e79b1c2d96da17e";
inline constexpr const char* kViewerToHost = "ad225370ae25ef6d5c9eb94a3e05d8fdf50279f1b834e86e19ebae297ee55a3d";
// Host to viewer, counter 0, channel 1, flags 0, {"t":"auth_ok"}.
inline constexpr const char* kHostFrame0 =
    "000000000000000000000000aaec0d46ac126f4bc9ac598e6e214f8c79f31ad06b7af34857e1ca7a0e24ba4d93";
// Host to viewer, counter 1, channel 2, flags 1, bytes 02 00 00 00 01.
inline constexpr const char* kHostFrame1 = "000000000000000000000001fd98093aa0bf67da338c65036301bd0bfc3a4238feef46";
// Viewer to host, counter 7, channel 3, flags 0, {"t":"mm","x":1,"y":2}.
inline constexpr const char* kViewerFrame7 =
    "00000000000000000000000725eb6587b0e7b580a6d1c27434f7f102efaa6199295a0b0ed21776edc4c805acde1c645fd340fe43";

inline Bytes Hex(const char* s) { return *HexDecode(s); }

}  // namespace orv::session::relay_vectors

namespace orv::session {

// The viewer's end of a relay: reads what the host sends through the test
// server's connection and answers, plain or sealed.
class TestRelayViewer {
 public:
  struct Msg {
    bool sealed = false;
    uint64_t counter = 0;
    uint8_t channel = 0;
    uint8_t flags = 0;
    std::string payload;  // the text of a plain message
  };

  explicit TestRelayViewer(std::shared_ptr<orv::testing::WsTestServer::Conn> c)
      : conn(std::move(c)), key(*crypto::EcdhP256::Generate()), pub(Base64Encode(key.public_key())) {}

  // The ciphers from the host's key and the challenge nonce.
  void Derive(const std::string& host_pub, const Bytes& nonce) {
    auto secret = key.Derive(*Base64Decode(host_pub));
    ASSERT_TRUE(secret);
    h2v = *crypto::HkdfSha256(*secret, nonce, AsBytes("orv-remote-relay-v1|h2v"), 32);
    v2h = *crypto::HkdfSha256(*secret, nonce, AsBytes("orv-remote-relay-v1|v2h"), 32);
  }

  // The next message; a binary one is opened (and must open).
  std::optional<Msg> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto raw = conn->Next(timeout);
    if (!raw) return std::nullopt;
    Msg m;
    // The host's plain messages are JSON objects; its frames begin with the
    // nonce's zero bytes.
    if (!raw->empty() && (*raw)[0] == '{') {
      m.payload = *raw;
      return m;
    }
    m.sealed = true;
    if (raw->size() < 28 || h2v.empty()) {
      ADD_FAILURE() << "unexpected binary message of " << raw->size() << " bytes";
      return std::nullopt;
    }
    const Bytes all = ToBytes(*raw);
    for (int i = 4; i < 12; ++i) m.counter = (m.counter << 8) | all[i];
    auto plain = crypto::AesGcmOpen(h2v, ByteView(all).first(12), ByteView(all).subspan(12));
    if (!plain || plain->size() < 2) {
      ADD_FAILURE() << "a host frame does not open";
      return std::nullopt;
    }
    m.channel = (*plain)[0];
    m.flags = (*plain)[1];
    m.payload.assign(plain->begin() + 2, plain->end());
    counters.push_back(m.counter);
    return m;
  }

  // The next sealed message that `want` accepts; the others are kept in
  // `seen`.
  std::optional<Msg> WaitFor(const std::function<bool(const Msg&)>& want,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (want(*m)) return m;
      seen.push_back(*m);
    }
    return std::nullopt;
  }
  // The next control message of type `t`.
  std::optional<Json> WaitCtrl(const std::string& t, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto m = WaitFor(
        [&](const Msg& m) {
          if (!m.sealed || m.channel != 1) return false;
          auto j = Json::parse(m.payload, nullptr, false);
          return j.is_object() && j.value("t", "") == t;
        },
        timeout);
    if (!m) return std::nullopt;
    return Json::parse(m->payload);
  }

  // A sealed frame as the viewer would send it; returns the bytes sent.
  std::string Seal(uint8_t channel, uint8_t flags, std::string_view payload) {
    Bytes nonce(12, 0);
    const uint64_t c = ctr++;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(c >> (56 - 8 * i));
    Bytes plain{channel, flags};
    plain.insert(plain.end(), payload.begin(), payload.end());
    Bytes sealed = *crypto::AesGcmSeal(v2h, nonce, plain);
    std::string out(nonce.begin(), nonce.end());
    out.append(sealed.begin(), sealed.end());
    return out;
  }
  std::string Send(uint8_t channel, uint8_t flags, std::string_view payload) {
    std::string frame = Seal(channel, flags, payload);
    conn->SendBinary(frame);
    return frame;
  }
  void SendPlain(const std::string& text) { conn->SendText(text); }

  std::shared_ptr<orv::testing::WsTestServer::Conn> conn;
  crypto::EcdhP256 key;
  std::string pub;
  Bytes h2v, v2h;
  uint64_t ctr = 0;
  std::vector<uint64_t> counters;  // of the host's frames, in arrival order
  std::vector<Msg> seen;
};

}  // namespace orv::session
