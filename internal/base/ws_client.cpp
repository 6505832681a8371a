// GCC 12 in C++20 and later needs <utility> ahead of the asio headers.
#include <utility>

#include "internal/base/ws_client.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "internal/base/encoding.h"
#include "internal/base/url.h"

namespace orv::ws {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

struct Endpoint {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string target;       // path and query, at least "/"
  std::string host_header;  // host[:port] as written
};

// Errors name the address without its query, which may carry the device token.
Error Malformed(std::string_view url) {
  return Errorf("websocket: malformed ws or wss URL {}", url::WithoutQuery(url));
}

Result<Endpoint> ParseUrl(std::string_view url) {
  Endpoint e;
  std::string_view rest;
  auto sep = url.find("://");
  std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    rest = url.substr(sep + 3);
  } else if (scheme == "wss") {
    e.tls = true;
    rest = url.substr(sep + 3);
  } else {
    return Fail(Malformed(url));
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  e.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  e.host_header = std::string(authority);
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Malformed(url));
    e.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Malformed(url));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (e.host.empty()) return Fail(Malformed(url));
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Malformed(url));
  }
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  return e;
}

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLoopback(const std::string& host) {
  std::string h = Lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  error_code ec;
  auto addr = net::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

bool BypassedByNoProxy(const Endpoint& e) {
  std::string list = Env("NO_PROXY", "no_proxy");
  std::string host = Lower(e.host);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    if (item == "*") return true;
    item = Lower(item);
    std::string item_port;
    if (auto colon = item.rfind(':'); colon != std::string::npos && item.find(']') == std::string::npos &&
                                      item.find(':') == colon) {
      item_port = item.substr(colon + 1);
      item = item.substr(0, colon);
    }
    if (!item_port.empty() && item_port != e.port) continue;
    if (item.starts_with("[") && item.ends_with("]")) item = item.substr(1, item.size() - 2);
    if (item.starts_with(".") || item.starts_with("*.")) {
      std::string suffix = item.substr(item.find('.'));
      if (host.ends_with(suffix) || host == suffix.substr(1)) return true;
    } else if (host == item || host.ends_with("." + item)) {
      return true;
    }
  }
  return false;
}

// A proxy address for error texts: without its user name and password.
std::string ProxyForErrors(std::string_view value) {
  size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view authority = value.substr(start, value.find_first_of("/?#", start) - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, start)) + std::string(value.substr(start + at + 1));
}

struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." or empty
};

Result<std::optional<Proxy>> ProxyFor(const Endpoint& e) {
  if (IsLoopback(e.host)) return std::optional<Proxy>();
  std::string value = e.tls ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (value.empty() || BypassedByNoProxy(e)) return std::optional<Proxy>();
  std::string_view v = value;
  if (auto sep = v.find("://"); sep != std::string_view::npos) {
    if (Lower(v.substr(0, sep)) != "http") return Failf("proxy: unsupported proxy scheme in {}", ProxyForErrors(value));
    v = v.substr(sep + 3);
  }
  v = v.substr(0, v.find_first_of("/?#"));
  Proxy p;
  if (auto at = v.rfind('@'); at != std::string_view::npos) {
    std::string_view user = v.substr(0, at);
    p.authorization = "Basic " + Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(user.data()), user.size()));
    v = v.substr(at + 1);
  }
  if (v.starts_with("[")) {
    auto close = v.find(']');
    if (close == std::string_view::npos) return Failf("proxy: malformed proxy address {}", ProxyForErrors(value));
    p.host = std::string(v.substr(1, close - 1));
    if (close + 1 < v.size() && v[close + 1] == ':') p.port = std::string(v.substr(close + 2));
  } else {
    auto colon = v.find(':');
    p.host = std::string(v.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(v.substr(colon + 1));
  }
  if (p.host.empty()) return Failf("proxy: malformed proxy address {}", ProxyForErrors(value));
  if (p.port.empty()) p.port = "80";
  return std::optional<Proxy>(std::move(p));
}

std::string BracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Told of every write on the socket below the WebSocket layer (I/O thread).
class WriteObserver {
 public:
  virtual void SocketWriteStarted() = 0;
  virtual void SocketWriteFinished(error_code ec) = 0;

 protected:
  ~WriteObserver() = default;
};

// The layer between the WebSocket stream and the socket (or TLS). It passes
// everything through and tells its observer when a write starts and ends, so
// that the frames the WebSocket layer writes on its own (the pong answering a
// ping, the reply to a close) can be given a deadline like any Write.
template <class Next>
class ObservedStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit ObservedStream(WriteObserver* observer, Args&&... args)
      : observer_(observer), next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    auto ex = net::get_associated_executor(handler, next_.get_executor());
    observer_->SocketWriteStarted();
    next_.async_write_some(
        buffers, net::bind_executor(ex, [observer = observer_, h = std::forward<Handler>(handler)](
                                            error_code ec, size_t n) mutable {
          observer->SocketWriteFinished(ec);
          std::move(h)(ec, n);
        }));
  }

 private:
  WriteObserver* observer_;  // the connection, which owns this stream
  Next next_;
};

template <class Next>
void teardown(beast::role_type role, ObservedStream<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, ObservedStream<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

class Conn::Impl {
 public:
  virtual ~Impl() = default;
  virtual Result<Message> Read(milliseconds deadline) = 0;
  virtual Status Write(std::string_view data, bool text, milliseconds deadline) = 0;
  virtual void Close() = 0;
};

namespace {

template <bool kTls>
using WsStream = std::conditional_t<kTls, websocket::stream<ObservedStream<beast::ssl_stream<beast::tcp_stream>>>,
                                    websocket::stream<ObservedStream<beast::tcp_stream>>>;

template <bool kTls>
class ConnImpl final : public Conn::Impl, private WriteObserver {
 public:
  ConnImpl() {
    if constexpr (kTls) {
      ctx_.emplace(ssl::context::tls_client);
      error_code ignored;
      ctx_->set_default_verify_paths(ignored);
      ctx_->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
      ws_.emplace(static_cast<WriteObserver*>(this), ioc_, *ctx_);
    } else {
      ws_.emplace(static_cast<WriteObserver*>(this), ioc_);
    }
  }

  ~ConnImpl() override {
    if (thread_.joinable()) {
      Close();
      work_.reset();
      thread_.join();
    }
  }

  Status DialOn(const Endpoint& e, const DialOptions& options) {
    if (options.stop.stop_requested()) return Failf("websocket: dial {}: stopped", e.host_header);
    auto proxy = options.proxy_from_environment ? ProxyFor(e) : Result<std::optional<Proxy>>();
    if (!proxy) return Fail(proxy.error());

    net::steady_timer deadline(ioc_);
    tcp::resolver resolver(ioc_);
    bool timed_out = false;
    deadline.expires_after(options.handshake_timeout);
    deadline.async_wait([&](error_code ec) {
      if (ec) return;
      timed_out = true;
      resolver.cancel();
      error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    });
    // A stop cuts the dial short the way the deadline does, from the
    // stopping thread through the I/O context.
    bool stopped = false;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    on_stop.emplace(options.stop, std::function<void()>([&] {
      net::post(ioc_, [&] {
        stopped = true;
        resolver.cancel();
        error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
      });
    }));
    auto finish = [&](Status st) -> Status {
      on_stop.reset();  // no new stop after this; one under way has posted its work
      deadline.cancel();
      ioc_.poll();
      ioc_.restart();
      if (stopped) return Failf("websocket: dial {}: stopped", e.host_header);
      if (!st && timed_out) return Failf("websocket: dial {}: i/o timeout", e.host_header);
      return st;
    };

    const std::string& dial_host = *proxy ? (*proxy)->host : e.host;
    const std::string& dial_port = *proxy ? (*proxy)->port : e.port;

    // Name look-up.
    tcp::resolver::results_type endpoints;
    error_code ec = Run([&](auto done) {
      resolver.async_resolve(dial_host, dial_port, [&, done](error_code ec, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(ec);
      });
    });
    if (ec) return finish(Failf("dial tcp: lookup {}: {}", dial_host, ec.message()));

    // TCP connection.
    ec = Run([&](auto done) {
      beast::get_lowest_layer(*ws_).async_connect(endpoints,
                                                 [done](error_code ec, const tcp::endpoint&) { done(ec); });
    });
    if (ec) return finish(Failf("dial tcp {}:{}: {}", BracketHost(dial_host), dial_port, ec.message()));

    // Tunnel through the proxy.
    if (*proxy) {
      std::string authority = BracketHost(e.host) + ":" + e.port;
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!(*proxy)->authorization.empty()) req.set(http::field::proxy_authorization, (*proxy)->authorization);
      ec = Run([&](auto done) {
        http::async_write(beast::get_lowest_layer(*ws_), req, [done](error_code ec, size_t) { done(ec); });
      });
      if (ec) return finish(Failf("proxy: {}", ec.message()));
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);
      ec = Run([&](auto done) {
        http::async_read(beast::get_lowest_layer(*ws_), buf, parser, [done](error_code ec, size_t) { done(ec); });
      });
      if (ec) return finish(Failf("proxy: {}", ec.message()));
      if (parser.get().result_int() != 200) {
        return finish(Failf("proxy: CONNECT refused with {}", parser.get().result_int()));
      }
    }

    // TLS with the system's trust store and the host name checked.
    if constexpr (kTls) {
      auto& tls = ws_->next_layer().next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), e.host.c_str())) {
        return finish(Fail("tls: cannot set the server name"));
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(e.host));
      ec = Run([&](auto done) {
        tls.async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec); });
      });
      if (ec) return finish(Failf("tls: {}", ec.message()));
    }

    // WebSocket upgrade. The asynchronous handshake fills in the reply also
    // when the server refuses the upgrade, so its status can be reported.
    // Messages are taken in parts by Read, which enforces the size itself:
    // the library's own limit would fail the whole connection.
    read_max_ = options.read_message_max > 0 ? options.read_message_max : kDefaultReadMax;
    ws_->read_message_max(0);
    ws_->auto_fragment(false);
    websocket::response_type res;
    ec = Run([&](auto done) {
      ws_->async_handshake(res, e.host_header, e.target, [done](error_code ec) { done(ec); });
    });
    if (ec) {
      int status = res.result_int();
      if (!timed_out && status != 0 && status != 101) {
        Error err("websocket: bad handshake");
        return finish(Fail(err.with_status(status)));
      }
      return finish(Failf("websocket: {}", ec.message()));
    }
    Status st = finish({});
    if (!st) return st;

    control_write_timeout_ = options.control_write_timeout;
    if (options.ping_renews_read_deadline) {
      // Runs on the I/O thread, within the read that met the ping.
      ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping && reading_ && !closed_ && read_deadline_.count() > 0) ArmReadTimer();
      });
    }
    established_ = true;
    work_.emplace(ioc_.get_executor());
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  Result<Message> Read(milliseconds deadline) override {
    std::lock_guard lock(read_mu_);
    std::promise<Result<Message>> promise;
    auto future = promise.get_future();
    net::post(ioc_, [&, deadline] {
      if (closed_) {
        promise.set_value(Fail("websocket: use of closed connection"));
        return;
      }
      read_timed_out_ = false;
      read_deadline_ = deadline;
      reading_ = true;
      if (deadline.count() > 0) ArmReadTimer();
      ReadPart(promise, 0);
    });
    return future.get();
  }

  Status Write(std::string_view data, bool text, milliseconds deadline) override {
    std::lock_guard lock(write_mu_);
    std::promise<Status> promise;
    auto future = promise.get_future();
    net::post(ioc_, [&, deadline] {
      if (closed_) {
        promise.set_value(Fail("websocket: use of closed connection"));
        return;
      }
      write_timed_out_ = false;
      if (deadline.count() > 0) {
        write_timer_.expires_after(deadline);
        write_timer_.async_wait([this](error_code ec) {
          if (ec) return;
          write_timed_out_ = true;
          DoClose();
        });
      }
      ws_->text(text);
      user_write_ = true;
      ws_->async_write(net::buffer(data.data(), data.size()), [&, this](error_code ec, size_t) {
        user_write_ = false;
        write_timer_.cancel();
        if (ec) {
          promise.set_value(Fail(write_timed_out_ ? std::string("websocket: write: i/o timeout")
                                                  : fmt::format("websocket: write: {}", ec.message())));
          return;
        }
        promise.set_value(Status{});
      });
    });
    return future.get();
  }

  void Close() override {
    if (!thread_.joinable()) return;
    net::post(ioc_, [this] { DoClose(); });
  }

 private:
  // Reads the current message part by part on the I/O thread. Once it passes
  // read_max_ the rest is read and thrown away as it comes, so an oversized
  // message costs time but no memory, and is reported instead of delivered.
  void ReadPart(std::promise<Result<Message>>& promise, uint64_t total) {
    ws_->async_read_some(rbuf_, kReadPart, [&promise, total, this](error_code ec, size_t n) mutable {
      if (ec) {
        reading_ = false;
        read_timer_.cancel();
        rbuf_.consume(rbuf_.size());
        // A pong that could not be written ends the reading with its own error.
        if (!control_write_error_.empty()) return promise.set_value(Fail(control_write_error_));
        promise.set_value(Fail(read_timed_out_ ? std::string("websocket: read: i/o timeout")
                                               : fmt::format("websocket: read: {}", ec.message())));
        return;
      }
      total += n;
      const bool over = total > read_max_;
      if (over) rbuf_.consume(rbuf_.size());
      if (!ws_->is_message_done()) return ReadPart(promise, total);
      reading_ = false;
      read_timer_.cancel();
      Message m;
      m.text = ws_->got_text();
      if (over) {
        m.oversized = total;
      } else {
        m.data = beast::buffers_to_string(rbuf_.data());
        rbuf_.consume(rbuf_.size());
      }
      promise.set_value(std::move(m));
    });
  }

  // (Re)starts the waiting Read's deadline (I/O thread); a wait already
  // armed is cancelled and its handler does nothing.
  void ArmReadTimer() {
    read_timer_.expires_after(read_deadline_);
    read_timer_.async_wait([this](error_code ec) {
      if (ec) return;
      read_timed_out_ = true;
      DoClose();
    });
  }

  // Runs one asynchronous step of the dial on the calling thread until its
  // completion handler has run.
  template <typename Start>
  error_code Run(Start&& start) {
    bool done = false;
    error_code result;
    start([&](error_code ec) {
      result = ec;
      done = true;
    });
    while (!done) {
      if (ioc_.run_one() == 0) ioc_.restart();
    }
    return result;
  }

  void DoClose() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    read_timer_.cancel();
    write_timer_.cancel();
    control_timer_.cancel();
  }

  // A socket write outside any Write carries a frame the WebSocket layer
  // writes on its own; it gets the control write deadline.
  void SocketWriteStarted() override {
    if (!established_ || user_write_ || control_write_timeout_.count() <= 0) return;
    control_write_ = true;
    control_timer_.expires_after(control_write_timeout_);
    control_timer_.async_wait([this, gen = control_gen_](error_code ec) {
      if (ec || gen != control_gen_) return;
      if (control_write_error_.empty()) control_write_error_ = "websocket: write: i/o timeout";
      DoClose();
    });
  }

  void SocketWriteFinished(error_code ec) override {
    if (!control_write_) return;
    control_write_ = false;
    ++control_gen_;
    control_timer_.cancel();
    // A write cut short by closing the connection here failed for the closing's reason.
    if (ec && !closed_ && control_write_error_.empty()) {
      control_write_error_ = fmt::format("websocket: write: {}", ec.message());
    }
  }

  net::io_context ioc_;
  std::optional<ssl::context> ctx_;
  std::optional<WsStream<kTls>> ws_;
  net::steady_timer read_timer_{ioc_};
  net::steady_timer write_timer_{ioc_};
  static constexpr size_t kDefaultReadMax = 16u << 20;
  static constexpr size_t kReadPart = 64u << 10;
  beast::flat_buffer rbuf_;
  size_t read_max_ = kDefaultReadMax;
  bool closed_ = false;  // I/O thread only
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  bool reading_ = false;              // a Read waits (I/O thread only)
  milliseconds read_deadline_{0};     // that Read's deadline (I/O thread only)
  // The frames the WebSocket layer writes on its own (I/O thread only).
  net::steady_timer control_timer_{ioc_};
  milliseconds control_write_timeout_{0};
  bool established_ = false;  // the dial is done; its own writes have the handshake deadline
  bool user_write_ = false;   // a Write's message is being written
  bool control_write_ = false;
  unsigned control_gen_ = 0;
  std::string control_write_error_;  // why such a write failed; ends the reading
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view url, const DialOptions& options) {
  auto endpoint = ParseUrl(url);
  if (!endpoint) return Fail(endpoint.error());
  try {
    if (endpoint->tls) {
      auto impl = std::make_unique<ConnImpl<true>>();
      if (auto st = impl->DialOn(*endpoint, options); !st) return Fail(st.error());
      return std::unique_ptr<Conn>(new Conn(std::move(impl)));
    }
    auto impl = std::make_unique<ConnImpl<false>>();
    if (auto st = impl->DialOn(*endpoint, options); !st) return Fail(st.error());
    return std::unique_ptr<Conn>(new Conn(std::move(impl)));
  } catch (const std::exception& ex) {
    return Failf("websocket: {}", ex.what());
  }
}

Result<Message> Conn::Read(milliseconds deadline) { return impl_->Read(deadline); }

Status Conn::WriteText(std::string_view text, milliseconds deadline) { return impl_->Write(text, true, deadline); }

Status Conn::WriteBinary(ByteView data, milliseconds deadline) {
  return impl_->Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), false, deadline);
}

void Conn::Close() { impl_->Close(); }

}  // namespace orv::ws
