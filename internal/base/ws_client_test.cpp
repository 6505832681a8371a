#include "internal/base/ws_client.h"

#include <utility>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "internal/base/url.h"
#include "internal/base/ws_test_server.h"

namespace orv::ws {
namespace {

using namespace std::chrono_literals;
using orv::testing::WsTestServer;

std::string WsBase(const WsTestServer& s) { return "ws://127.0.0.1:" + std::to_string(s.port()); }

TEST(WsClient, ExchangesTextAndBinaryAndKeepsTheQuery) {
  WsTestServer server;
  auto conn = Conn::Dial(WsBase(server) + "/ws/device?token=a%2Bb&version=0.3.16");
  ASSERT_TRUE(conn) << conn.error().text();
  auto peer = server.WaitConn();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target, "/ws/device?token=a%2Bb&version=0.3.16");

  peer->SendText("hello");
  peer->SendBinary(std::string("\x00\x01\x02", 3));
  auto m1 = (*conn)->Read();
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_TRUE(m1->text);
  EXPECT_EQ(m1->data, "hello");
  auto m2 = (*conn)->Read();
  ASSERT_TRUE(m2);
  EXPECT_FALSE(m2->text);
  EXPECT_EQ(m2->data, std::string("\x00\x01\x02", 3));

  ASSERT_TRUE((*conn)->WriteText("up", 10s));
  EXPECT_EQ(peer->Next(), "up");
}

TEST(WsClient, AnswersPingsWhileAReadWaits) {
  WsTestServer server;
  auto conn = Conn::Dial(WsBase(server) + "/");
  ASSERT_TRUE(conn);
  auto peer = server.WaitConn();
  ASSERT_TRUE(peer);
  std::thread reader([&] { (void)(*conn)->Read(); });
  peer->Ping("p-42");
  EXPECT_TRUE(peer->WaitPong("p-42"));
  peer->SendText("done");
  reader.join();
}

TEST(WsClient, RefusedUpgradeCarriesTheStatus) {
  WsTestServer server;
  server.SetUpgradeDecider([](const WsTestServer::HttpRequest&) { return 401; });
  auto conn = Conn::Dial(WsBase(server) + "/ws/device?token=x");
  ASSERT_FALSE(conn);
  ASSERT_TRUE(conn.error().http_status().has_value());
  EXPECT_EQ(*conn.error().http_status(), 401);
}

TEST(WsClient, ConnectionRefusedHasNoStatus) {
  int port;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto conn = Conn::Dial("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().http_status().has_value());
}

TEST(WsClient, HandshakeTimesOutOnASilentServer) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket held(ioc);
  std::thread t([&] { a.accept(held); });
  DialOptions opt;
  opt.handshake_timeout = 300ms;
  auto conn = Conn::Dial("ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/", opt);
  t.join();
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("i/o timeout"), std::string::npos) << conn.error().text();
}

TEST(WsClient, ReadDeadlineAndCloseEndTheConnection) {
  WsTestServer server;
  auto conn = Conn::Dial(WsBase(server) + "/");
  ASSERT_TRUE(conn);
  auto peer = server.WaitConn();
  auto r = (*conn)->Read(100ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos);
  EXPECT_TRUE(peer->WaitGone());
  EXPECT_FALSE((*conn)->WriteText("late"));

  // A Close from another thread ends a waiting read.
  auto conn2 = Conn::Dial(WsBase(server) + "/");
  ASSERT_TRUE(conn2);
  std::atomic<bool> failed{false};
  std::thread reader([&] { failed = !(*conn2)->Read(); });
  std::this_thread::sleep_for(50ms);
  (*conn2)->Close();
  (*conn2)->Close();
  reader.join();
  EXPECT_TRUE(failed);
}

TEST(WsClient, PeerDropEndsTheRead) {
  WsTestServer server;
  auto conn = Conn::Dial(WsBase(server) + "/");
  ASSERT_TRUE(conn);
  auto peer = server.WaitConn();
  peer->Drop();
  EXPECT_FALSE((*conn)->Read());
}

TEST(WsClient, TlsToAPlainServerFails) {
  WsTestServer server;
  DialOptions opt;
  opt.handshake_timeout = 5s;
  auto conn = Conn::Dial("wss://127.0.0.1:" + std::to_string(server.port()) + "/", opt);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().text().starts_with("tls: ")) << conn.error().text();
}

TEST(WsClient, MalformedAddresses) {
  for (const char* url : {"http://127.0.0.1/", "ws://", "ws://:80/", "ws://host:8x/"}) {
    auto conn = Conn::Dial(url);
    EXPECT_FALSE(conn) << url;
  }
}

TEST(Url, QueryEscape) {
  EXPECT_EQ(url::QueryEscape("a+b&c/d=e f"), "a%2Bb%26c%2Fd%3De+f");
  EXPECT_EQ(url::QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(url::QueryEscape("\xe6\x97\xa5"), "%E6%97%A5");
  EXPECT_EQ(url::QueryEscape(""), "");
}

TEST(Url, WebSocketBase) {
  EXPECT_EQ(url::WebSocketBase("https://example.com"), "wss://example.com");
  EXPECT_EQ(url::WebSocketBase("http://127.0.0.1:8080"), "ws://127.0.0.1:8080");
  // Only the first occurrence of each is replaced.
  EXPECT_EQ(url::WebSocketBase("https://a/http://b"), "wss://a/ws://b");
}

}  // namespace
}  // namespace orv::ws
