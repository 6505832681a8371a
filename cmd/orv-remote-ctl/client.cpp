// Blocking Beast requests against 127.0.0.1; the agent is local, so no
// proxies, no TLS and no time-outs beyond the agent's own.
#include "cmd/orv-remote-ctl/client.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace orv::ctl {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr uint64_t kMaxReply = 16 * 1024 * 1024;

Result<tcp::socket> Connect(net::io_context& ioc, const Endpoint& ep) {
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(ep.port)), ec);
  if (ec == net::error::connection_refused) return Fail(Error(kNotRunning));
  if (ec) return Failf("connect 127.0.0.1:{}: {}", ep.port, ec.message());
  return sock;
}

template <class Body>
void SetCommon(http::request<Body>& req, const Endpoint& ep) {
  req.set(http::field::host, fmt::format("127.0.0.1:{}", ep.port));
  req.set(http::field::authorization, "Bearer " + ep.token);
  req.set(http::field::user_agent, "orv-remote-ctl");
}

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

Result<Endpoint> ReadControlFile(const std::string& data_dir) {
  std::string path = files::Join(data_dir, "control.json");
  auto text = files::ReadFile(path);
  if (!text) {
    if (text.error().is(files::kNotExist)) return Fail(Error(kNoControlFile).wrap(path));
    return Fail(text.error().wrap(fmt::format("read {}", path)));
  }
  auto j = ParseJson(*text, JsonLimits{8, 4096});
  if (!j) return Fail(j.error().wrap(fmt::format("parse {}", path)));
  Endpoint ep;
  auto port = GetInt(*j, "port");
  auto token = GetString(*j, "token");
  if (!port || *port <= 0 || *port > 65535 || !token || token->empty()) {
    return Failf("parse {}: no port and token", path);
  }
  ep.port = static_cast<int>(*port);
  ep.token = *token;
  ep.pid = GetInt(*j, "pid").value_or(0);
  return ep;
}

Result<Reply> Call(const Endpoint& ep, std::string_view method, std::string_view path,
                   const std::optional<std::string>& body) {
  net::io_context ioc;
  auto sock = Connect(ioc, ep);
  if (!sock) return Fail(sock.error());
  http::request<http::string_body> req{http::string_to_verb(beast::string_view(method.data(), method.size())), std::string(path), 11};
  SetCommon(req, ep);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  req.prepare_payload();
  beast::error_code ec;
  http::write(*sock, req, ec);
  if (ec) return Failf("{} {}: {}", method, path, ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReply);
  http::read(*sock, buf, parser, ec);
  if (ec) return Failf("{} {}: {}", method, path, ec.message());
  return Reply{static_cast<int>(parser.get().result_int()), TrimNewline(parser.get().body())};
}

Status Watch(const Endpoint& ep, const std::function<bool(std::string_view json)>& on_event) {
  net::io_context ioc;
  auto sock = Connect(ioc, ep);
  if (!sock) return Fail(sock.error());
  http::request<http::empty_body> req{http::verb::get, "/events", 11};
  SetCommon(req, ep);
  req.set(http::field::accept, "text/event-stream");
  beast::error_code ec;
  http::write(*sock, req, ec);
  if (ec) return Failf("GET /events: {}", ec.message());

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReply);
  http::read_header(*sock, buf, parser, ec);
  if (ec) return Failf("GET /events: {}", ec.message());
  if (parser.get().result_int() != 200) {
    http::read(*sock, buf, parser, ec);
    return Failf("{}: {}", parser.get().result_int(), TrimNewline(parser.get().body()));
  }

  // The stream runs until the agent closes it: events are "data: JSON" and
  // an empty line.
  std::string pending(static_cast<const char*>(buf.data().data()), buf.size());
  std::array<char, 16384> chunk;
  while (true) {
    size_t at;
    while ((at = pending.find("\n\n")) != std::string::npos) {
      std::string_view ev(pending.data(), at);
      if (ev.starts_with("data: ")) {
        if (!on_event(ev.substr(6))) return {};
      }
      pending.erase(0, at + 2);
    }
    if (pending.size() > kMaxReply) return Fail("GET /events: event too long");
    size_t n = sock->read_some(net::buffer(chunk), ec);
    if (ec) return Fail(ec == net::error::eof ? "the agent ended the event stream" : "GET /events: " + ec.message());
    pending.append(chunk.data(), n);
  }
}

}  // namespace orv::ctl
