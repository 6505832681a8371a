// The relay's sealed frames: the key derivation and the sealing and opening
// of one frame, without any I/O (relay.h carries them over the socket).
//
// Frame: 12-byte nonce (4 zero bytes, then the sender's counter as 8
// big-endian bytes), then AES-256-GCM of (channel byte, flags byte, payload)
// with its 16-byte tag, no additional data.
//
// Threads: the functions are pure; a RelayOpener is used by one thread (the
// relay's reader) or under its owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::session {

inline constexpr uint8_t kRelayCtrl = 1;
inline constexpr uint8_t kRelayVideo = 2;
inline constexpr uint8_t kRelayInput = 3;
inline constexpr uint8_t kRelayFile = 4;
inline constexpr uint8_t kRelayAudio = 5;

// Flags bit 0: the payload is binary (clear: text).
inline constexpr uint8_t kRelayBinary = 1;

inline constexpr size_t kRelayNonceSize = 12;
inline constexpr size_t kRelayTagSize = 16;
// Nonce and tag: the smallest message that can be a frame.
inline constexpr size_t kRelayMinFrame = kRelayNonceSize + kRelayTagSize;
// The largest message read from the relay.
inline constexpr size_t kRelayMaxMessage = 8u << 20;

inline constexpr std::string_view kRelayInfoHostToViewer = "orv-remote-relay-v1|h2v";
inline constexpr std::string_view kRelayInfoViewerToHost = "orv-remote-relay-v1|v2h";

// Why a frame was not opened. Short and Replayed are dropped quietly;
// Unopened (wrong key, altered bytes, no channel and flags) is worth a log line.
inline const ErrorKind kRelayFrameShort{"relay frame too short"};
inline const ErrorKind kRelayFrameTooLong{"relay frame too long"};
inline const ErrorKind kRelayFrameUnopened{"relay frame does not open"};
inline const ErrorKind kRelayFrameReplayed{"relay frame counter not increasing"};

struct RelayKeys {
  Bytes HostToViewer;  // 32 bytes
  Bytes ViewerToHost;  // 32 bytes
};
// HKDF-SHA-256 of the ECDH shared secret with the challenge nonce as salt,
// once per direction.
Result<RelayKeys> DeriveRelayKeys(ByteView shared_secret, ByteView salt);

// One frame under `key` with the sender's `counter`.
Result<Bytes> SealRelayFrame(ByteView key, uint64_t counter, uint8_t channel, uint8_t flags, ByteView payload);

struct RelayFrame {
  uint64_t Counter = 0;
  uint8_t Channel = 0;
  uint8_t Flags = 0;
  Bytes Payload;
};

// Opens one frame under `key`; checks every length before use.
Result<RelayFrame> OpenRelayFrame(ByteView key, ByteView frame);

// Opens the frames of one direction in order: a frame whose counter is not
// greater than that of the last frame opened is refused, so nothing on the
// way can replay or reorder what the peer sent.
class RelayOpener {
 public:
  explicit RelayOpener(Bytes key) : key_(std::move(key)) {}
  Result<RelayFrame> Open(ByteView frame);

 private:
  Bytes key_;
  std::optional<uint64_t> last_;
};

}  // namespace orv::session
