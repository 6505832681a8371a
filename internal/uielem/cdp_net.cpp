// The network half of the browser collector: probing the debugging ports,
// fetching the target list over HTTP and evaluating each page over its
// WebSocket, every step bounded in time and size.
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/ws_client.h"
#include "internal/uielem/cdp.h"

namespace orv::uielem {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 400ms;
constexpr auto kListTimeout = 3s;
constexpr auto kPageTimeout = 3s;

tcp::endpoint Loopback(int port) { return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}; }

// Whether 127.0.0.1 accepts a TCP connection on `port` within 400 ms.
bool PortOpen(int port) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(kProbeTimeout);
  bool ok = false;
  s.async_connect(Loopback(port), [&](beast::error_code ec) { ok = !ec; });
  io.run();
  beast::error_code ignored;
  s.socket().close(ignored);
  return ok;
}

// GET /json/list on the port; the body, at most kMaxTargetListBytes.
Result<std::string> FetchTargets(int port) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(kListTimeout);
  beast::error_code ec;
  http::request<http::empty_body> req{http::verb::get, "/json/list", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::connection, "close");
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxTargetListBytes);
  parser.header_limit(16 * 1024);
  s.async_connect(Loopback(port), [&](beast::error_code e) {
    if ((ec = e)) return;
    http::async_write(s, req, [&](beast::error_code e2, size_t) {
      if ((ec = e2)) return;
      http::async_read(s, buf, parser, [&](beast::error_code e3, size_t) { ec = e3; });
    });
  });
  io.run();
  if (ec) return std::unexpected(Errorf("GET /json/list on {}: {}", port, ec.message()));
  auto& res = parser.get();
  if (res.result_int() != 200) return std::unexpected(Errorf("GET /json/list on {}: status {}", port, res.result_int()));
  return std::move(res.body());
}

Result<std::vector<Element>> CollectPage(const CdpTarget& t, int port, const std::vector<Element>& os) {
  auto url = LocalDebuggerURL(t.WebSocketDebuggerURL, port);
  if (!url) return std::unexpected(url.error());
  ws::DialOptions opt;
  opt.handshake_timeout = kPageTimeout;
  opt.proxy_from_environment = false;
  opt.read_message_max = kMaxEvalReplyBytes;
  auto conn = ws::Conn::Dial(*url, opt);
  if (!conn) return std::unexpected(conn.error());
  const auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(d, 1ms);
  };
  if (auto w = (*conn)->WriteText(EvaluateCommand(), left()); !w) return std::unexpected(w.error());
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(Error("page: i/o timeout"));
    auto m = (*conn)->Read(left());
    if (!m) return std::unexpected(m.error());
    if (!m->text || m->oversized) continue;
    auto page = ParseEvalMessage(m->data);
    if (!page) return std::unexpected(page.error());
    if (!*page) continue;
    (*conn)->Close();
    return PlacePage(**page, os);
  }
}

Result<std::vector<Element>> CollectPort(int port, const std::vector<Element>& os) {
  auto body = FetchTargets(port);
  if (!body) return std::unexpected(body.error());
  auto targets = ParseTargets(*body);
  if (!targets) return std::unexpected(targets.error());
  std::vector<Element> out;
  for (const auto& t : PagesToEvaluate(*targets)) {
    auto els = CollectPage(t, port, os);
    if (!els) continue;  // a page that cannot be evaluated is skipped
    out.insert(out.end(), els->begin(), els->end());
  }
  return out;
}

}  // namespace

Result<std::vector<Element>> CollectCDP(const Query& q, const std::vector<Element>& os) {
  std::vector<int> ports = q.CDPPorts;
  if (ports.empty()) ports.assign(std::begin(kDefaultPorts), std::end(kDefaultPorts));
  std::vector<Element> out;
  bool any_open = false, any_found = false;
  std::optional<Error> last_error;
  for (int port : ports) {
    if (port <= 0 || port > 65535 || !PortOpen(port)) continue;
    any_open = true;
    auto els = CollectPort(port, os);
    if (!els) {
      last_error = els.error();
      continue;
    }
    any_found = any_found || !els->empty();
    out.insert(out.end(), els->begin(), els->end());
  }
  if (!any_open) return std::unexpected(Error(NoPortMessage(ports)));
  if (any_found || !last_error) return out;
  return std::unexpected(*last_error);
}

}  // namespace orv::uielem
