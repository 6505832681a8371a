#include "internal/base/ws_client.h"

#include <utility>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "internal/base/url.h"
#include "tests/support/private_access.h"
#include "internal/base/ws_test_server.h"
#include "tests/support/posix_env.h"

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

// A peer that only pings keeps a reading connection alive when asked to:
// each ping starts the read deadline over. Without the option the deadline
// runs out however often the peer pings.
TEST(WsClient, PingsRenewTheReadDeadlineWhenAsked) {
  for (bool renew : {true, false}) {
    WsTestServer server;
    DialOptions opt;
    opt.ping_renews_read_deadline = renew;
    auto conn = Conn::Dial(WsBase(server) + "/", opt);
    ASSERT_TRUE(conn);
    auto peer = server.WaitConn();
    ASSERT_TRUE(peer);
    std::atomic<bool> pinging{true};
    std::thread pinger([&] {
      for (int i = 0; pinging && i < 12; ++i) {
        peer->Ping("k");
        std::this_thread::sleep_for(100ms);
      }
      if (pinging) peer->SendText("after the pings");
    });
    auto m = (*conn)->Read(400ms);
    pinging = false;
    pinger.join();
    if (renew) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->data, "after the pings");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), "websocket: read: i/o timeout");
    }
  }
}

TEST(WsClient, PongsAndWritesShareTheSocket) {
  WsTestServer server;
  auto conn = Conn::Dial(WsBase(server) + "/");
  ASSERT_TRUE(conn);
  auto peer = server.WaitConn();
  ASSERT_TRUE(peer);
  std::atomic<bool> read_failed{false};
  std::thread reader([&] { read_failed = !(*conn)->Read(); });
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE((*conn)->WriteText(std::string(3000, 'w'), 10s));
  });
  for (int i = 0; i < 200; ++i) peer->Ping("p" + std::to_string(i));
  writer.join();
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(peer->WaitPong("p" + std::to_string(i))) << i;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(peer->Next(), std::string(3000, 'w')) << i;
  peer->SendText("done");
  reader.join();
  EXPECT_FALSE(read_failed);
}

// A peer that pings without end and never reads: the client's pongs pile up
// until its socket takes no more.
class PingFlooder {
 public:
  PingFlooder() : acceptor_(ioc_) {
    namespace net = boost::asio;
    acceptor_.open(net::ip::tcp::v4());
    // A small receive buffer fills sooner.
    acceptor_.set_option(net::socket_base::receive_buffer_size(4096));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Run(); });
  }
  ~PingFlooder() {
    if (!accepted_) {
      // Nobody came: a connection of our own ends the wait for one.
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
      thread_.join();
      return;
    }
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Run() {
    namespace websocket = boost::beast::websocket;
    boost::asio::ip::tcp::socket sock(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    accepted_ = true;
    if (ec) return;
    websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    websocket::ping_data payload;
    payload.assign(125, 'p');
    // Ends once the client has closed the connection.
    while (!ec) ws.ping(payload, ec);
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

TEST(WsClient, APongThatCannotBeWrittenEndsTheRead) {
#ifdef _WIN32
  // Wine passes a blocked send to the host's socket on its own schedule: the
  // write time-out and the close that should end the read both went unseen in
  // a loaded run, leaving the read waiting for ever. Real Windows only.
  if (orv::testing::UnderWine()) GTEST_SKIP() << "Wine does not cancel a blocked socket write in time";
#endif
  PingFlooder peer;
  DialOptions opt;
  opt.control_write_timeout = 200ms;
  auto conn = Conn::Dial("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", opt);
  ASSERT_TRUE(conn) << conn.error().text();
  auto read = std::async(std::launch::async, [&] { return (*conn)->Read(); });
  // Only a guard against hanging: the read has to end by itself.
  if (read.wait_for(60s) != std::future_status::ready) {
    (*conn)->Close();
    FAIL() << "the read went on while its pong could not be written";
  }
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "websocket: write: i/o timeout");
  EXPECT_FALSE((*conn)->WriteText("late", 1s));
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

// A stop ends a dial stuck on a silent server long before its deadline, and
// one asked for before the dial keeps it from starting.
TEST(WsClient, AStopEndsTheDial) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  boost::asio::ip::tcp::socket held(ioc);
  std::stop_source stop;
  std::thread t([&] {
    a.accept(held);  // the dial now waits for the upgrade's answer
    stop.request_stop();
  });
  DialOptions opt;
  opt.handshake_timeout = 60s;
  opt.stop = stop.get_token();
  auto conn = Conn::Dial(url, opt);
  t.join();
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("stopped"), std::string::npos) << conn.error().text();

  auto again = Conn::Dial(url, opt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "websocket: dial 127.0.0.1:" + std::to_string(a.local_endpoint().port()) + ": stopped");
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

// A message over the limit (sent in many frames) is reported, not kept, and
// the connection goes on with the next message; pings between its frames are
// still answered.
TEST(WsClient, OversizedMessageIsSkippedAndTheNextOneRead) {
  WsTestServer server;
  DialOptions options;
  options.read_message_max = 100000;
  auto conn = Conn::Dial(WsBase(server) + "/", options);
  ASSERT_TRUE(conn) << conn.error().text();
  auto peer = server.WaitConn();
  ASSERT_TRUE(peer);

  peer->SendText(std::string(100000, 'a'));  // exactly the limit: delivered
  peer->SendText(std::string(300001, 'b'));
  peer->Ping("between");
  peer->SendBinary(std::string(2u << 20, 'c'));
  peer->SendText("next");

  auto at_limit = (*conn)->Read(10s);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->oversized, 0u);
  EXPECT_EQ(at_limit->data.size(), 100000u);
  auto big = (*conn)->Read(10s);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_TRUE(big->text);
  EXPECT_EQ(big->oversized, 300001u);
  EXPECT_TRUE(big->data.empty());
  auto bigger = (*conn)->Read(10s);
  ASSERT_TRUE(bigger) << bigger.error().text();
  EXPECT_FALSE(bigger->text);
  EXPECT_EQ(bigger->oversized, 2u << 20);
  EXPECT_TRUE(peer->WaitPong("between"));
  auto next = (*conn)->Read(10s);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->data, "next");
  EXPECT_EQ(next->oversized, 0u);
  ASSERT_TRUE((*conn)->WriteText("still up", 10s));
  EXPECT_EQ(peer->Next(), "still up");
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

// A self-signed certificate for "localhost" and its key, in PEM form.
struct SelfSigned {
  std::string cert;
  std::string key;
};

SelfSigned MakeSelfSigned() {
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  SelfSigned out{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
                 pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// One wss:// connection served on 127.0.0.1 with the given certificate: the
// server answers one text message with "echo:" and that text.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(const SelfSigned& cert)
      : ssl_(boost::asio::ssl::context::tls_server), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ssl_.use_certificate_chain(boost::asio::buffer(cert.cert));
    ssl_.use_private_key(boost::asio::buffer(cert.key), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] {
      try {
        boost::asio::ip::tcp::socket sock(ioc_);
        acceptor_.accept(sock);
        boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ws(std::move(sock), ssl_);
        ws.next_layer().handshake(boost::asio::ssl::stream_base::server);
        ws.accept();
        boost::beast::flat_buffer buf;
        ws.read(buf);
        ws.text(true);
        ws.write(boost::asio::buffer("echo:" + boost::beast::buffers_to_string(buf.data())));
        ws.read(buf);  // until the client goes
      } catch (const std::exception&) {
      }
    });
  }
  ~TlsEchoServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
};

// Points the system trust store at one file while it lives.
class TrustStore {
 public:
  explicit TrustStore(const std::string& pem) {
    path_ = ::testing::TempDir() + "/orv-ws-trust-" + std::to_string(::getpid()) + ".pem";
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
    setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~TrustStore() {
    unsetenv("SSL_CERT_FILE");
    std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

TEST(WsClient, TlsChecksTheTrustStoreAndTheHostName) {
  SelfSigned cert = MakeSelfSigned();
  DialOptions opt;
  opt.handshake_timeout = 10s;
  {
    // Not in the trust store: refused.
    TlsEchoServer server(cert);
    auto conn = Conn::Dial("wss://localhost:" + std::to_string(server.port()) + "/", opt);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().text().starts_with("tls: ")) << conn.error().text();
  }
  TrustStore trust(cert.cert);
  {
    // Trusted, but made out for another name: refused.
    TlsEchoServer server(cert);
    auto conn = Conn::Dial("wss://127.0.0.1:" + std::to_string(server.port()) + "/", opt);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().text().starts_with("tls: ")) << conn.error().text();
  }
  {
    // Trusted and for this name: works both ways.
    TlsEchoServer server(cert);
    auto conn = Conn::Dial("wss://localhost:" + std::to_string(server.port()) + "/", opt);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE((*conn)->WriteText("hi", 5s));
    auto m = (*conn)->Read(10s);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->data, "echo:hi");
  }
}

TEST(WsClient, MalformedAddresses) {
  for (const char* url : {"http://127.0.0.1/", "ws://", "ws://:80/", "ws://host:8x/"}) {
    auto conn = Conn::Dial(url);
    EXPECT_FALSE(conn) << url;
  }
}

TEST(WsClient, SchemeInAnyLetterCase) {
  WsTestServer server;
  auto conn = Conn::Dial("WS://127.0.0.1:" + std::to_string(server.port()) + "/x");
  ASSERT_TRUE(conn) << conn.error().text();
  auto peer = server.WaitConn();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target, "/x");
}

// Sets (or with nullptr removes) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The query of a signaling or relay address carries the device token, and a
// proxy address may carry a password: dial errors name neither.
TEST(WsClient, DialErrorsLeaveSecretsOut) {
  for (const char* url : {"ws://[::1/ws/device?token=SECRET-1", "wss://h:8x/ws/device?token=SECRET-1",
                          "ftp://h/ws/device?token=SECRET-1"}) {
    auto conn = Conn::Dial(url);
    ASSERT_FALSE(conn) << url;
    EXPECT_EQ(conn.error().text().find("SECRET"), std::string::npos) << conn.error().text();
    EXPECT_NE(conn.error().text().find("/ws/device"), std::string::npos) << conn.error().text();
  }
  // The proxy is refused before anything is sent: no traffic leaves.
  ScopedEnv no_proxy("NO_PROXY", nullptr), no_proxy_lower("no_proxy", nullptr);
  for (const char* proxy : {"http://user:pw-SECRET@", "socks5://user:pw-SECRET@proxy.invalid:1080"}) {
    ScopedEnv env("HTTP_PROXY", proxy);
    auto conn = Conn::Dial("ws://device.invalid/ws/device");
    ASSERT_FALSE(conn) << proxy;
    EXPECT_NE(conn.error().text().find("proxy: "), std::string::npos) << conn.error().text();
    EXPECT_EQ(conn.error().text().find("SECRET"), std::string::npos) << conn.error().text();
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
  // In any letter case.
  EXPECT_EQ(url::WebSocketBase("HTTPS://Example.com"), "wss://Example.com");
  EXPECT_EQ(url::WebSocketBase("Http://h:1"), "ws://h:1");
}

TEST(Url, HasHttpScheme) {
  for (const char* ok : {"http://h", "https://h", "HTTPS://H", "hTTp://h:1"}) EXPECT_TRUE(url::HasHttpScheme(ok)) << ok;
  for (const char* bad : {"", "h", "https:/h", "ws://h", "ftp://h", " https://h", "httpss://h"}) {
    EXPECT_FALSE(url::HasHttpScheme(bad)) << bad;
  }
}

TEST(Url, WithoutQuery) {
  EXPECT_EQ(url::WithoutQuery("wss://h/ws/device?token=t&version=1"), "wss://h/ws/device");
  EXPECT_EQ(url::WithoutQuery("https://h/a#frag?x"), "https://h/a");
  EXPECT_EQ(url::WithoutQuery("https://h/a"), "https://h/a");
}

}  // namespace
}  // namespace orv::ws
