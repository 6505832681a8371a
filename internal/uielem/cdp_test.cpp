// The browser collector: the target list, the debugger-address rule, the
// page's answer, the placement on the desktop, and whole collections against
// a fake debugging port on 127.0.0.1.
#include "internal/uielem/cdp.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/ws_test_server.h"

namespace orv::uielem {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(CdpTargets, PagesToEvaluate) {
  std::string list = R"([
    {"type":"page","title":"a","url":"http://a/","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/A"},
    {"type":"service_worker","url":"http://a/sw.js","webSocketDebuggerUrl":"ws://127.0.0.1:9222/x"},
    {"type":"page","url":"devtools://devtools/bundled/inspector.html","webSocketDebuggerUrl":"ws://127.0.0.1:9222/d"},
    {"type":"page","url":"http://attached/"},
    "junk", 7,
    {"type":"page","url":"http://b/","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/B","extra":{"n":[1]}}
  ])";
  auto t = ParseTargets(list);
  ASSERT_TRUE(t) << t.error().text();
  auto pages = PagesToEvaluate(*t);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Title, "a");
  EXPECT_EQ(pages[1].URL, "http://b/");

  std::vector<CdpTarget> many(9, CdpTarget{"page", "", "http://p/", "ws://127.0.0.1:1/p"});
  EXPECT_EQ(PagesToEvaluate(many).size(), 6u);

  EXPECT_FALSE(ParseTargets(R"({"type":"page"})"));
  EXPECT_FALSE(ParseTargets(std::string(20, '[') + std::string(20, ']')));
  EXPECT_FALSE(ParseTargets("[" + std::string(kMaxTargetListBytes, ' ') + "]"));
}

TEST(CdpTargets, DebuggerAddressMustPointBackAtThePort) {
  struct Case {
    const char* announced;
    const char* dial;  // null: refused
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/ABC", "ws://127.0.0.1:9222/devtools/page/ABC"},
      {"ws://localhost:9222/devtools/page/ABC", "ws://127.0.0.1:9222/devtools/page/ABC"},
      {"ws://127.0.0.1:9222", "ws://127.0.0.1:9222/"},
      {"ws://127.0.0.1:9223/devtools/page/ABC", nullptr},
      {"ws://10.0.0.5:9222/devtools/page/ABC", nullptr},
      {"ws://evil.example:9222/devtools/page/ABC", nullptr},
      {"ws://127.0.0.1.evil.example:9222/p", nullptr},
      {"ws://user@127.0.0.1:9222/p", nullptr},
      {"ws://127.0.0.1@evil.example:9222/p", nullptr},
      {"wss://127.0.0.1:9222/p", nullptr},
      {"http://127.0.0.1:9222/p", nullptr},
      {"ws://127.0.0.1/p", nullptr},
      {"ws://127.0.0.1:09222x/p", nullptr},
      {"ws://127.0.0.1:+9222/p", nullptr},
      {"ws://[::1]:9222/p", nullptr},
      {"ws://127.0.0.1:9222/p q", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = LocalDebuggerURL(c.announced, 9222);
    if (c.dial) {
      ASSERT_TRUE(got) << c.announced;
      EXPECT_EQ(*got, c.dial);
    } else {
      EXPECT_FALSE(got) << c.announced;
    }
  }
}

std::string Reply(const std::string& page_json) {
  return DumpCompact(Json{{"id", 1}, {"result", {{"result", {{"type", "string"}, {"value", page_json}}}}}});
}

TEST(CdpEval, ReadsTheReplyOnly) {
  auto event = ParseEvalMessage(R"({"method":"Runtime.consoleAPICalled","params":{}})");
  ASSERT_TRUE(event);
  EXPECT_FALSE(*event);
  auto other = ParseEvalMessage(R"({"id":2,"result":{}})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  auto thrown = ParseEvalMessage(R"({"id":1,"result":{"result":{"type":"object"},"exceptionDetails":{"text":"x"}}})");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "ページの中で評価に失敗しました");
  EXPECT_FALSE(ParseEvalMessage(R"({"id":1,"result":{"result":{"type":"number","value":3}}})"));
  EXPECT_FALSE(ParseEvalMessage(Reply("not json")));
  EXPECT_FALSE(ParseEvalMessage(Reply("[1]")));
  EXPECT_FALSE(ParseEvalMessage(Reply(std::string(40, '[') + std::string(40, ']'))));

  auto ok = ParseEvalMessage(Reply(
      R"({"vw":800,"vh":600,"dpr":1,"sx":0,"sy":0,"ow":800,"oh":700,"title":"T",)"
      R"("els":[{"name":"Go","role":"button","x":1.5,"y":2.5,"w":30,"h":20,"enabled":true,"focus":true},5,)"
      R"({"name":"Huge","role":"a","x":1e300,"y":0,"w":1,"h":1,"enabled":false}]})"));
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(*ok);
  const PageInfo& p = **ok;
  EXPECT_EQ(p.Title, "T");
  ASSERT_EQ(p.Els.size(), 2u);
  EXPECT_EQ(p.Els[0].Name, "Go");
  EXPECT_TRUE(p.Els[0].Focus);
  // The absurd coordinate cannot be placed and is left out.
  auto placed = PlacePage(p, {});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0], (Element{"Go", "button", "", 1, 102, 30, 20, true, true, "cdp"}));
}

TEST(CdpEval, KeepsAtMost600Elements) {
  Json els = Json::array();
  for (int i = 0; i < 700; ++i) els.push_back({{"name", "n"}, {"x", i}, {"y", 0}, {"w", 1}, {"h", 1}});
  auto p = ParsePageInfo(DumpCompact(Json{{"vw", 1}, {"els", els}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Els.size(), 600u);
}

PageInfo Page(double dpr, std::string title = "Shop") {
  PageInfo p;
  p.VW = 1000;
  p.VH = 500;
  p.DPR = dpr;
  p.SX = 100;
  p.SY = 50;
  p.OW = 1010;
  p.OH = 600;
  p.Title = std::move(title);
  p.Els.push_back({"Buy", "button", 10, 20, 100, 20, true, false});
  return p;
}

TEST(CdpPlace, AnchorsOnTheBrowsersDocument) {
  // Estimate with dpr 1.5: ox = ((1010-1000)/2 + 100) * 1.5 = 157.5, oy = (600-500+50) * 1.5 = 225.
  const Element doc{"Shop - Browser", "document", "", 170, 240, 1500, 750, true, false, "uia"};
  auto placed = PlacePage(Page(1.5), {doc});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0], (Element{"Buy", "button", "", 170 + 15, 240 + 30, 150, 30, true, false, "cdp"}));

  struct Case {
    const char* what;
    Element doc;
  } misses[] = {
      {"not a document", {"Shop", "pane", "", 170, 240, 1500, 750, true, false, "uia"}},
      {"other title", {"Mail", "document", "", 170, 240, 1500, 750, true, false, "uia"}},
      {"too wide", {"Shop", "document", "", 170, 240, 1531, 750, true, false, "uia"}},
      {"too far", {"Shop", "document", "", 190, 262, 1500, 750, true, false, "uia"}},
  };
  for (const auto& m : misses) {
    auto p = PlacePage(Page(1.5), {m.doc});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], (Element{"Buy", "button", "", 157 + 15, 225 + 30, 150, 30, true, false, "cdp"})) << m.what;
  }

  // Of several candidates the nearest wins; its width sets the scale.
  const Element near{"", "document", "", 160, 226, 1490, 750, true, false, "uia"};
  auto p = PlacePage(Page(1.5, ""), {doc, near});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].X, 160 + 14);  // 10 * 1.49 = 14.9, truncated
  EXPECT_EQ(p[0].W, 149);

  // A page without a positive dpr counts as 1.
  auto flat = PlacePage(Page(0), {});
  EXPECT_EQ(flat[0], (Element{"Buy", "button", "", 105 + 10, 150 + 20, 100, 20, true, false, "cdp"}));
}

TEST(CdpCollect, NoPortOpen) {
  // Two ports that nothing listens on: bound, then closed again.
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ports.push_back(a.local_endpoint().port());
  }
  auto r = CollectCDP(Query{.CDP = true, .CDPPorts = ports}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), NoPortMessage(ports));
  EXPECT_EQ(NoPortMessage({9222, 9223, 9229}),
            "デバッグ口が開いていません([9222 9223 9229] を見ました)。ブラウザを --remote-debugging-port=9222 "
            "付きで起動すると中身まで指せます");
}

// A debugging port: the target list over HTTP and the pages' WebSockets on
// the same port.
class FakePort : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetHttpHandler([this](const testing::WsTestServer::HttpRequest& r) {
      ++list_requests_;
      if (r.target != "/json/list") return testing::WsTestServer::HttpReply{404, "no"};
      return testing::WsTestServer::HttpReply{200, list_};
    });
  }
  std::string PageEntry(const std::string& ws) {
    return DumpCompact(Json{{"type", "page"}, {"title", "T"}, {"url", "http://x/"}, {"webSocketDebuggerUrl", ws}});
  }
  std::future<Result<std::vector<Element>>> Start() {
    return std::async(std::launch::async, [this] {
      return CollectCDP(Query{.CDP = true, .CDPPorts = {server_.port()}}, {});
    });
  }

  testing::WsTestServer server_;
  std::string list_;
  std::atomic<int> list_requests_{0};
};

TEST_F(FakePort, EvaluatesPagesIgnoringEvents) {
  list_ = "[" + PageEntry(fmt::format("ws://localhost:{}/devtools/page/1", server_.port())) + "]";
  auto result = Start();
  auto conn = server_.WaitConn();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target, "/devtools/page/1");
  auto cmd = conn->Next();
  ASSERT_TRUE(cmd);
  auto j = ParseJson(*cmd);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["id"], 1);
  EXPECT_EQ((*j)["method"], "Runtime.evaluate");
  EXPECT_EQ((*j)["params"]["returnByValue"], true);
  conn->SendText(R"({"method":"Runtime.executionContextCreated","params":{}})");
  conn->SendText(R"({"id":7,"result":{}})");
  conn->SendText(Reply(R"({"vw":100,"vh":100,"dpr":2,"sx":0,"sy":0,"ow":100,"oh":150,"els":[)"
                       R"({"name":"A","role":"a","x":1,"y":1,"w":5,"h":5,"enabled":true}]})"));
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(*r, ElementsAre(Element{"A", "a", "", 2, 102, 10, 10, true, false, "cdp"}));
}

TEST_F(FakePort, RefusesAForeignDebuggerAddress) {
  testing::WsTestServer elsewhere;
  list_ = "[" + PageEntry(fmt::format("ws://127.0.0.1:{}/devtools/page/1", elsewhere.port())) + "]";
  auto r = Start().get();
  ASSERT_TRUE(r) << r.error().text();  // the port answered; its page was skipped
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(list_requests_.load(), 1);
  EXPECT_FALSE(elsewhere.WaitConn(300ms));
}

TEST_F(FakePort, PortErrorsAndSilentPages) {
  list_ = "[" + std::string(kMaxTargetListBytes, ' ') + "]";
  auto big = Start().get();
  ASSERT_FALSE(big);

  list_ = "{\"not\":\"a list\"}";
  EXPECT_FALSE(Start().get());

  // A page that never answers costs at most its 3 s and is skipped.
  list_ = "[" + PageEntry(fmt::format("ws://127.0.0.1:{}/devtools/page/1", server_.port())) + "]";
  const auto t0 = std::chrono::steady_clock::now();
  auto result = Start();
  auto conn = server_.WaitConn();
  ASSERT_TRUE(conn);
  auto r = result.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

}  // namespace
}  // namespace orv::uielem
