// A small blocking WebSocket client (ws:// and wss://) over Boost.Beast.
//
// Each connection runs its socket on one I/O thread of its own; the blocking
// calls below hand their work to it and wait. One Read and one Write may be in
// progress at the same time (from different threads); writes are serialised
// by the connection's write lock, and pings from the peer are answered with a
// pong of the same payload on that same serialised write side while a Read is
// waiting; a pong that cannot be written in time ends that Read. A wss:// peer
// must present a certificate that the system's trust store accepts for the
// host name of the address.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::ws {

struct DialOptions {
  // Time for the whole dial: name look-up, TCP, proxy tunnel, TLS and upgrade.
  std::chrono::milliseconds handshake_timeout{45000};
  // A stop requested here ends the dial at once: it fails with
  // "websocket: dial <host>: stopped".
  std::stop_token stop;
  // Time for each frame the connection writes on its own, above all the pong
  // that answers a ping (0: no limit). When it passes, the connection is
  // closed and the waiting Read fails with "websocket: write: i/o timeout";
  // a pong that fails otherwise also ends the Read with its write error.
  std::chrono::milliseconds control_write_timeout{5000};
  // Take an HTTP proxy from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (and their
  // lower-case forms); loopback addresses never go through a proxy.
  bool proxy_from_environment = true;
  // Largest message Read hands over (0: 16 MiB). A longer message is read
  // to its end without being kept, and Read reports it as oversized; the
  // connection stays up.
  size_t read_message_max = 0;
  // A ping from the peer while a Read waits starts that Read's deadline
  // over: a peer that only pings keeps the connection alive.
  bool ping_renews_read_deadline = false;
};

struct Message {
  bool text = false;
  std::string data;
  // Non-zero for a message over read_message_max: the bytes it had; `data`
  // is empty.
  uint64_t oversized = 0;
};

class Conn {
 public:
  // Dials `url` (ws:// or wss://). When the server answered the upgrade with
  // an HTTP status other than 101, the error carries it (Error::http_status()).
  static Result<std::unique_ptr<Conn>> Dial(std::string_view url, const DialOptions& options = {});

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits for the next whole data message (or the report of an oversized one). `deadline` > 0 bounds the wait;
  // when it passes the connection is closed and the read fails with
  // "i/o timeout". Fails once the connection is closed or broken.
  Result<Message> Read(std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

  // Writes one message. `deadline` > 0 bounds the write; when it passes the
  // connection is closed and the write fails with "i/o timeout".
  Status WriteText(std::string_view text, std::chrono::milliseconds deadline = std::chrono::milliseconds(0));
  Status WriteBinary(ByteView data, std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

  // Closes the network connection without a closing handshake. Safe from any
  // thread and any number of times; a waiting Read or Write then fails.
  void Close();

  class Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::ws
