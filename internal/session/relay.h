// The relay transport: one WebSocket through the control server, shared by
// the host and one viewer. Before the viewer is admitted control messages
// travel as plain JSON text; admission derives two AES-256-GCM keys (ECDH
// P-256 bound to the challenge nonce, relay_frame.h) and from then on every
// message is a sealed frame carrying a channel number: 1 control, 2 video,
// 3 input, 4 file, 5 audio.
//
// Threads: RelayConn is shared by the session's read thread (ReadLoop; the
// socket answers pings on its own) and every sender (control replies, video,
// cursor, audio, file replies). mu_ serialises every write to the socket,
// held for the whole write so frames leave in counter order, and guards the
// host-to-viewer cipher, its counter and the bytes being written; open_mu_
// guards the viewer-to-host cipher. Neither is taken together with a
// session's lock. Close may run on any thread and takes no lock: it closes
// the socket, which makes a blocked read or write fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/ws_client.h"
#include "internal/files/files.h"
#include "internal/session/channel.h"
#include "internal/session/relay_frame.h"

namespace orv::session {

// The relay address of one session: the server's address with its scheme
// made ws:// or wss://, then "/ws/relay?sid=...&role=host&token=..." with the
// session id and the token query-escaped.
std::string RelayURL(std::string_view server, std::string_view sid, std::string_view token);

class RelayConn {
 public:
  struct DialOptions {
    std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(15)};
  };
  // Dials the relay for session `sid` with the device token and makes the
  // host's key pair. A refused upgrade fails with "relay dial <status>: ...".
  static Result<std::shared_ptr<RelayConn>> Dial(std::string_view server, std::string_view sid,
                                                 std::string_view token, const DialOptions& options);
  static Result<std::shared_ptr<RelayConn>> Dial(std::string_view server, std::string_view sid,
                                                 std::string_view token) {
    return Dial(server, sid, token, DialOptions{});
  }
  ~RelayConn();

  // The host's public key: the uncompressed P-256 point in standard base64.
  const std::string& PublicKey() const { return pub_; }
  bool Keyed();

  // Reads and drops messages until the relay's text saying the viewer has
  // joined ("relay_ready"), for at most `wait`.
  Status WaitReady(std::chrono::milliseconds wait);

  // Derives both ciphers from the viewer's public key (standard base64 of
  // the uncompressed point) and the salt (standard base64; undecodable counts
  // as empty). Both are set together.
  Status Derive(std::string_view peer_public, std::string_view salt_b64);

  // One plain text message (before keying).
  Status SendPlain(std::string_view text);
  // One sealed frame on `channel`; fails with "relay not keyed" before Derive.
  Status Send(uint8_t channel, uint8_t flags, ByteView payload);
  // Bytes of sealed frames being written (the JPEG loop's back-pressure).
  uint64_t Buffered();

  using TextHandler = std::function<void(std::string_view text)>;
  using FrameHandler = std::function<void(uint8_t channel, uint8_t flags, ByteView payload)>;
  // Reads until the socket fails and returns why. Text goes to on_text only
  // while not keyed; sealed frames are opened (in increasing counter order
  // only) and handed to on_frame. Frames that are short, early, replayed or
  // do not open are dropped.
  Status ReadLoop(const TextHandler& on_text, const FrameHandler& on_frame);

  // Closes the socket (no closing handshake); later writes fail with
  // "relay closed". Idempotent.
  void Close();

  // For tests: time limits of the loop.
  std::chrono::milliseconds read_idle{std::chrono::seconds(90)};

 private:
  RelayConn(std::unique_ptr<ws::Conn> ws, crypto::EcdhP256 priv);

  const std::unique_ptr<ws::Conn> ws_;
  const crypto::EcdhP256 priv_;
  const std::string pub_;

  std::mutex mu_;                 // the write side
  std::optional<Bytes> sealer_;   // host to viewer
  uint64_t send_ctr_ = 0;
  int64_t pending_ = 0;
  // The read side: the reader does not wait behind a long write.
  std::mutex open_mu_;
  std::optional<RelayOpener> opener_;  // viewer to host
  // Flags read without waiting for a write in progress; Close must not wait
  // for one either, since closing is what ends it.
  std::atomic<bool> keyed_{false};
  std::atomic<bool> closed_{false};
};

// One channel of a relay, as a session's outbound channel and as the file
// service's reply sender. `usable` (may be empty) says whether file replies
// may still go out.
class RelayChannel final : public Channel, public files::Sender {
 public:
  RelayChannel(std::shared_ptr<RelayConn> r, uint8_t ch, std::function<bool()> usable = {})
      : r_(std::move(r)), ch_(ch), usable_(std::move(usable)) {}
  uint64_t BufferedAmount() override { return r_->Buffered(); }
  Status Send(ByteView data) override { return r_->Send(ch_, kRelayBinary, data); }
  Status SendText(std::string_view text) override { return r_->Send(ch_, 0, AsBytes(text)); }
  bool Usable() override { return !usable_ || usable_(); }

 private:
  const std::shared_ptr<RelayConn> r_;
  const uint8_t ch_;
  const std::function<bool()> usable_;
};

}  // namespace orv::session
