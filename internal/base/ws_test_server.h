// Tests only: a small HTTP + WebSocket server on 127.0.0.1 with a free port,
// driven from the test thread. Plain HTTP requests go to a handler; upgrade
// requests are refused with a chosen status or accepted, and accepted
// connections can be sent text, raw frames and pings, and read from.
#pragma once

#include <utility>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace orv::testing {

class WsTestServer {
 public:
  struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
  // For an upgrade request: 101 accepts it, any other status refuses it.
  using UpgradeDecider = std::function<int(const HttpRequest&)>;

  // One accepted WebSocket connection.
  class Conn : public std::enable_shared_from_this<Conn> {
   public:
    explicit Conn(boost::asio::ip::tcp::socket sock, WsTestServer* server) : ws_(std::move(sock)), server_(server) {}

    std::string target;

    void SendText(std::string text) { Enqueue({Kind::kText, std::move(text)}); }
    void SendBinary(std::string data) { Enqueue({Kind::kBinary, std::move(data)}); }
    void Ping(std::string payload) { Enqueue({Kind::kPing, std::move(payload)}); }
    // Closes the TCP connection without a closing handshake.
    void Drop() {
      boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
    }
    // On the server's I/O thread only.
    void CloseNow() {
      boost::system::error_code ec;
      ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
    }

    // The next text or binary message from the client, or nothing on time-out
    // or once the connection is gone.
    std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, timeout, [&] { return !messages_.empty() || gone_; });
      if (messages_.empty()) return std::nullopt;
      std::string m = std::move(messages_.front());
      messages_.pop_front();
      return m;
    }
    // Waits until a pong with this payload arrived.
    bool WaitPong(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, timeout, [&] {
        for (auto& p : pongs_) {
          if (p == payload) return true;
        }
        return false;
      });
    }
    bool WaitGone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, timeout, [&] { return gone_; });
    }

    void Start(boost::beast::http::request<boost::beast::http::string_body> req) {
      ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
        if (kind == boost::beast::websocket::frame_type::pong) {
          std::lock_guard lock(mu_);
          pongs_.emplace_back(payload);
          cv_.notify_all();
        }
      });
      req_ = std::move(req);
      ws_.async_accept(req_, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return self->MarkGone();
        self->server_->Accepted(self);
        self->ReadLoop();
      });
    }

   private:
    enum class Kind { kText, kBinary, kPing };
    struct Out {
      Kind kind;
      std::string data;
    };

    void Enqueue(Out out) {
      boost::asio::post(ws_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
        self->out_.push_back(std::move(out));
        if (self->out_.size() == 1) self->WriteNext();
      });
    }
    void WriteNext() {
      if (out_.empty()) return;
      auto& o = out_.front();
      auto done = [self = shared_from_this()](boost::system::error_code ec, size_t = 0) {
        self->out_.pop_front();
        if (!ec) self->WriteNext();
        else self->out_.clear();
      };
      if (o.kind == Kind::kPing) {
        ws_.async_ping(boost::beast::websocket::ping_data(o.data.c_str()),
                       [done](boost::system::error_code ec) { done(ec); });
      } else {
        ws_.text(o.kind == Kind::kText);
        ws_.async_write(boost::asio::buffer(o.data), done);
      }
    }
    void ReadLoop() {
      ws_.async_read(buf_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) return self->MarkGone();
        {
          std::lock_guard lock(self->mu_);
          self->messages_.push_back(boost::beast::buffers_to_string(self->buf_.data()));
          self->cv_.notify_all();
        }
        self->buf_.consume(self->buf_.size());
        self->ReadLoop();
      });
    }
    void MarkGone() {
      std::lock_guard lock(mu_);
      gone_ = true;
      cv_.notify_all();
    }

    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    WsTestServer* server_;
    boost::beast::http::request<boost::beast::http::string_body> req_;
    boost::beast::flat_buffer buf_;
    std::deque<Out> out_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> messages_;
    std::vector<std::string> pongs_;
    bool gone_ = false;
  };

  WsTestServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    work_.emplace(ioc_.get_executor());
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~WsTestServer() {
    boost::asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->CloseNow();
    });
    boost::asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  void SetHttpHandler(HttpHandler h) {
    std::lock_guard lock(mu_);
    http_ = std::move(h);
  }
  void SetUpgradeDecider(UpgradeDecider d) {
    std::lock_guard lock(mu_);
    upgrade_ = std::move(d);
  }

  // The next accepted WebSocket connection.
  std::shared_ptr<Conn> WaitConn(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !pending_.empty(); })) return nullptr;
    auto c = pending_.front();
    pending_.pop_front();
    return c;
  }
  // Every request seen so far, upgrades included.
  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int UpgradeAttempts() {
    std::lock_guard lock(mu_);
    return upgrade_attempts_;
  }

  // Plain requests whose target starts with `prefix` get no answer until
  // ReleaseHeld: a slow server endpoint that stalls nothing else.
  void HoldRequests(std::string prefix) {
    std::lock_guard lock(mu_);
    hold_prefix_ = std::move(prefix);
  }
  size_t HeldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Answers the held requests (with the handler's replies) and holds no more.
  void ReleaseHeld() {
    boost::asio::post(ioc_, [this] {
      std::vector<Held> held;
      {
        std::lock_guard lock(mu_);
        hold_prefix_.reset();
        held.swap(held_);
      }
      for (auto& h : held) Reply(h.session, h.handler ? h.handler(h.request) : HttpReply{404, "not found", "text/plain"});
    });
  }

  void Accepted(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    pending_.push_back(std::move(c));
    cv_.notify_all();
  }

 private:
  struct HttpSession : std::enable_shared_from_this<HttpSession> {
    HttpSession(boost::asio::ip::tcp::socket s, WsTestServer* srv) : sock(std::move(s)), server(srv) {}
    boost::asio::ip::tcp::socket sock;
    WsTestServer* server;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;

    void Read() {
      boost::beast::http::async_read(sock, buf, req, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) return;
        self->server->Handle(self);
      });
    }
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket sock) {
      if (ec) return;
      std::make_shared<HttpSession>(std::move(sock), this)->Read();
      Accept();
    });
  }

  void Handle(std::shared_ptr<HttpSession> s) {
    namespace http = boost::beast::http;
    HttpRequest r;
    r.method = std::string(s->req.method_string());
    r.target = std::string(s->req.target());
    for (auto& f : s->req) {
      std::string name(f.name_string());
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = std::string(f.value());
    }
    r.body = s->req.body();
    bool upgrade = boost::beast::websocket::is_upgrade(s->req);
    HttpHandler http_handler;
    UpgradeDecider decider;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      if (upgrade) ++upgrade_attempts_;
      http_handler = http_;
      decider = upgrade_;
    }
    if (upgrade) {
      int status = decider ? decider(r) : 101;
      if (status == 101) {
        auto c = std::make_shared<Conn>(std::move(s->sock), this);
        c->target = r.target;
        c->Start(std::move(s->req));
        return;
      }
      Reply(s, HttpReply{status, "refused", "text/plain"});
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (hold_prefix_ && r.target.starts_with(*hold_prefix_)) {
        held_.push_back(Held{std::move(s), std::move(r), std::move(http_handler)});
        return;
      }
    }
    Reply(s, http_handler ? http_handler(r) : HttpReply{404, "not found", "text/plain"});
  }

  void Reply(std::shared_ptr<HttpSession> s, HttpReply reply) {
    namespace http = boost::beast::http;
    s->res.version(11);
    s->res.result(static_cast<unsigned>(reply.status));
    s->res.set(http::field::content_type, reply.content_type);
    s->res.set(http::field::connection, "close");
    s->res.body() = std::move(reply.body);
    s->res.prepare_payload();
    http::async_write(s->sock, s->res, [s](boost::system::error_code, size_t) {
      boost::system::error_code ec;
      s->sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      s->sock.close(ec);
    });
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  HttpHandler http_;
  UpgradeDecider upgrade_;
  std::deque<std::shared_ptr<Conn>> pending_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<HttpRequest> requests_;
  int upgrade_attempts_ = 0;
  struct Held {
    std::shared_ptr<HttpSession> session;
    HttpRequest request;
    HttpHandler handler;
  };
  std::optional<std::string> hold_prefix_;
  std::vector<Held> held_;  // before the I/O context goes: their sockets are its
};

}  // namespace orv::testing
