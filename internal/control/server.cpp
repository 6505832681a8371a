// The control API's HTTP server over Boost.Beast. Kept to this one file, since
// Beast is slow to compile; the rules of every route live in api.cpp.
//
// Threads: one accept thread, and one thread per connection with an
// io_context of its own, so that a request whose hook is slow, or an event
// stream whose client stopped reading, holds up only its own thread. Every
// read and write carries a deadline, except an event stream's wait for the
// client to go away.
#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/control/api.h"
#include "internal/control/control.h"

namespace orv::control {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr size_t kQueueCapacity = 4;
constexpr size_t kHeaderLimit = 16 * 1024;
// How often an event stream looks at the clock when nothing else wakes it.
constexpr std::chrono::milliseconds kClockPoll{200};
// How long a closing connection keeps reading what the client still sends,
// so that its reply is not lost to a reset.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kLingerBytes = 256 * 1024;

// One event-stream subscriber: a bounded queue of status records, filled by
// Notify on any thread and drained by the connection's thread.
class Subscriber {
 public:
  explicit Subscriber(net::io_context& ioc) : ioc_(ioc) {}

  // Never waits: a full queue drops the record.
  void Offer(const Status& s) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kQueueCapacity) return;
      queue_.push_back(s);
    }
    net::post(ioc_, [] {});  // wakes the connection's thread
  }

  std::deque<Status> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(queue_, {});
  }

 private:
  net::io_context& ioc_;
  std::mutex mu_;
  std::deque<Status> queue_;
};

// Runs the io_context until `done` is set by a handler; false when the server
// stopped the io_context first.
bool RunUntil(net::io_context& ioc, const bool& done) {
  while (!done) {
    if (ioc.run_one() == 0) return false;
  }
  return true;
}

class ServerImpl final : public Server {
 public:
  ServerImpl(Hooks hooks, ServerOptions options)
      : hooks_(std::move(hooks)), options_(options), clock_(options.clock ? *options.clock : SystemClock()) {}

  ~ServerImpl() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Conn& c : conns_) c.ioc->stop();
    }
    accept_ioc_.stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (Conn& c : conns) c.thread.join();
    std::lock_guard lock(quit_mu_);
    quit_ = {};  // asks the quit task to stop and joins it
  }

  orv::Status Listen(const std::string& data_dir) {
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Failf("listen tcp 127.0.0.1:0: {}", ec.message());
    port_ = acceptor_.local_endpoint().port();

    token_ = Base64UrlEncode(crypto::RandomBytes(24));
    file_ = files::Join(data_dir, "control.json");
    OrderedJson j;
    j["port"] = port_;
    j["token"] = token_;
    j["pid"] = static_cast<int64_t>(::getpid());
    if (auto st = files::WriteFileAtomic(file_, DumpCompact(j) + "\n", 0600); !st) {
      return Fail(st.error().wrap("control.json を書けません"));
    }
    acceptNext();
    accept_thread_ = std::thread([this] { accept_ioc_.run(); });
    log::Infof("control API: 127.0.0.1:{} ({})", port_, file_);
    return {};
  }

  void Notify() override {
    Status s = hooks_.Status();
    std::lock_guard lock(mu_);
    for (const auto& sub : subs_) sub->Offer(s);
  }

  int Port() const override { return port_; }
  std::string Token() const override { return token_; }
  std::string ControlFile() const override { return file_; }

 private:
  struct Conn {
    std::shared_ptr<net::io_context> ioc;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // On the accept thread.
  void acceptNext() {
    auto ioc = std::make_shared<net::io_context>(1);
    acceptor_.async_accept(*ioc, [this, ioc](beast::error_code ec, tcp::socket sock) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        log::Infof("control: {}", ec.message());
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](beast::error_code e) {
          if (!e) acceptNext();
        });
        return;
      }
      startConnection(std::move(sock), ioc);
      acceptNext();
    });
  }

  void startConnection(tcp::socket sock, std::shared_ptr<net::io_context> ioc) {
    std::list<Conn> finished;
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), conns_, it);
      it = next;
    }
    if (stopping_ || conns_.size() >= static_cast<size_t>(options_.max_connections)) {
      beast::error_code ignored;
      sock.close(ignored);
    } else {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([this, ioc, done, s = std::move(sock)]() mutable {
        serve(*ioc, std::move(s));
        done->store(true);
      });
      conns_.push_back(Conn{ioc, std::move(t), done});
    }
    // Finished threads have returned from serve; joining them is immediate.
    for (Conn& c : finished) c.thread.join();
  }

  // One connection, one request, on its own thread.
  void serve(net::io_context& ioc, tcp::socket sock) {
    auto guard = net::make_work_guard(ioc);  // keeps run_one waiting until stop()
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<uint64_t>::max());

    beast::error_code ec;
    bool done = false;
    stream.expires_after(options_.header_timeout);
    http::async_read_header(stream, buf, parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(ioc, done)) return;
    if (ec) {
      // A malformed request is told so; a silent or vanished client is not.
      const beast::error_code http_error = http::error::bad_target;
      if (ec.category() == http_error.category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        reply(ioc, stream, TextReply(400, "bad request"));
      }
      return;
    }
    const auto& req = parser.get();
    auto field = [&](http::field f) -> std::optional<std::string_view> {
      auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };

    if (auto refused = CheckOrigin(field(http::field::host), field(http::field::origin).has_value(), port_)) {
      reply(ioc, stream, *refused);
      return;
    }
    auto route = FindRoute(std::string_view(req.method_string().data(), req.method_string().size()),
                           std::string_view(req.target().data(), req.target().size()));
    if (!route) {
      reply(ioc, stream, route.error());
      return;
    }
    if (!TokenMatches(field(http::field::authorization), token_)) {
      reply(ioc, stream, TextReply(401, "unauthorized"));
      return;
    }

    std::string body;
    if (!parser.is_done()) {
      bool too_large = false;
      if (auto n = parser.content_length(); n && *n > kMaxBody) {
        too_large = true;
      } else {
        parser.body_limit(kMaxBody);
        // A client that waits for leave to send its body (as libcurl does for
        // larger ones) gets it at once rather than after its own delay.
        if (auto expect = field(http::field::expect); expect && KeyEqualsFold(*expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          done = false;
          stream.expires_after(options_.write_timeout);
          net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), [&](beast::error_code e, size_t) {
            ec = e;
            done = true;
          });
          if (!RunUntil(ioc, done) || ec) return;
        }
        done = false;
        stream.expires_after(options_.body_timeout);
        http::async_read(stream, buf, parser, [&](beast::error_code e, size_t) {
          ec = e;
          done = true;
        });
        if (!RunUntil(ioc, done)) return;
        if (ec == http::error::body_limit) {
          too_large = true;
        } else if (ec) {
          return;
        } else {
          body = std::move(parser.get().body());
        }
      }
      if (too_large) {
        // Routes that read a body answer as their decoder does; the others
        // never take one.
        reply(ioc, stream, (*route)->has_body ? TextReply(400, "http: request body too large")
                                              : TextReply(413, "request body too large"));
        return;
      }
    }

    if ((*route)->id == RouteId::Events) {
      events(ioc, stream);
      return;
    }
    std::function<void()> after;
    Reply r = Handle(hooks_, **route, body, [this] { Notify(); }, &after);
    reply(ioc, stream, r);
    if (after) startQuit(std::move(after));
  }

  // Sends the reply and closes the connection gracefully.
  void reply(net::io_context& ioc, beast::tcp_stream& stream, const Reply& r) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    res.set(http::field::content_type, r.json ? "application/json" : "text/plain; charset=utf-8");
    if (!r.json) res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(false);
    res.body() = r.body + "\n";
    res.prepare_payload();
    beast::error_code ec;
    bool done = false;
    stream.expires_after(options_.write_timeout);
    http::async_write(stream, res, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(ioc, done) || ec) return;
    linger(ioc, stream);
  }

  void linger(net::io_context& ioc, beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    stream.expires_after(kLinger);
    std::array<char, 4096> scratch;
    size_t total = 0;
    while (!ec && total < kLingerBytes) {
      bool done = false;
      stream.async_read_some(net::buffer(scratch), [&](beast::error_code e, size_t n) {
        ec = e;
        total += n;
        done = true;
      });
      if (!RunUntil(ioc, done)) return;
    }
  }

  bool sendEvent(net::io_context& ioc, beast::tcp_stream& stream, const Status& s) {
    std::string text = "data: " + DumpCompact(ToJson(s)) + "\n\n";
    beast::error_code ec;
    bool done = false;
    stream.expires_after(options_.write_timeout);
    net::async_write(stream, net::buffer(text), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(ioc, done)) return false;
    stream.expires_never();
    return !ec;
  }

  void events(net::io_context& ioc, beast::tcp_stream& stream) {
    auto sub = std::make_shared<Subscriber>(ioc);
    {
      std::lock_guard lock(mu_);
      if (subs_.size() >= static_cast<size_t>(options_.max_subscribers)) sub = nullptr;
      else subs_.push_back(sub);
    }
    if (!sub) {
      reply(ioc, stream, TextReply(503, "too many event subscribers"));
      return;
    }
    struct Leave {
      ServerImpl* self;
      std::shared_ptr<Subscriber> sub;
      ~Leave() {
        std::lock_guard lock(self->mu_);
        std::erase(self->subs_, sub);
      }
    } leave{this, sub};

    // The refresh period runs from the subscription, before the first event.
    auto next_tick = clock_.Monotonic() + options_.refresh;
    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    bool done = false;
    stream.expires_after(options_.write_timeout);
    http::async_write_header(stream, sr, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(ioc, done) || ec) return;
    stream.expires_never();
    if (!sendEvent(ioc, stream, hooks_.Status())) return;

    // The client says nothing more; a finished read means it went away.
    bool gone = false;
    std::array<char, 512> scratch;
    std::function<void()> watch = [&] {
      stream.socket().async_read_some(net::buffer(scratch), [&](beast::error_code e, size_t) {
        if (e) gone = true;
        else watch();
      });
    };
    watch();

    while (true) {
      for (const Status& s : sub->Take()) {
        if (!sendEvent(ioc, stream, s)) return close(ioc, stream, gone);
      }
      if (gone) return;
      auto now = clock_.Monotonic();
      if (now >= next_tick) {
        if (!sendEvent(ioc, stream, hooks_.Status())) return close(ioc, stream, gone);
        next_tick = now + options_.refresh;
        continue;
      }
      auto wait = std::min<std::chrono::steady_clock::duration>(next_tick - now, kClockPoll);
      if (ioc.run_one_for(wait) == 0 && ioc.stopped()) return;
    }
  }

  // Ends an event stream whose write failed: the pending read must finish
  // before its buffer goes.
  void close(net::io_context& ioc, beast::tcp_stream& stream, const bool& gone) {
    beast::error_code ignored;
    stream.socket().close(ignored);
    RunUntil(ioc, gone);
  }

  void startQuit(std::function<void()> quit) {
    std::lock_guard lock(quit_mu_);
    if (quit_.joinable()) return;
    quit_ = std::jthread([this, quit = std::move(quit)](std::stop_token stop) {
      if (clock_.SleepFor(options_.quit_delay, stop)) quit();
    });
  }

  const Hooks hooks_;
  const ServerOptions options_;
  Clock& clock_;
  std::string token_;
  std::string file_;
  int port_ = 0;

  net::io_context accept_ioc_{1};
  tcp::acceptor acceptor_{accept_ioc_};
  net::steady_timer retry_{accept_ioc_};
  std::thread accept_thread_;

  std::mutex mu_;  // guards subs_, conns_ and stopping_
  std::vector<std::shared_ptr<Subscriber>> subs_;
  std::list<Conn> conns_;
  bool stopping_ = false;

  std::mutex quit_mu_;
  std::jthread quit_;
};

}  // namespace

Result<std::unique_ptr<Server>> Start(const std::string& data_dir, Hooks hooks, ServerOptions options) {
  if (!hooks.Status) return Fail("control: Status フックが必要です");
  auto server = std::make_unique<ServerImpl>(std::move(hooks), options);
  if (auto st = server->Listen(data_dir); !st) return Fail(st.error());
  return std::unique_ptr<Server>(std::move(server));
}

void Notify(Server* server) {
  if (server) server->Notify();
}

}  // namespace orv::control
