// orv-remote-ctl: its arguments, what `watch` prints, and commands against a
// control API served on fake hooks.
#include "cmd/orv-remote-ctl/ctl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/orv-remote-ctl/client.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/control/control.h"
#include "internal/control/fake_hooks.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace orv::ctl {
namespace {

TEST(CtlArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // a rendering of the command, or "error: <start of message>"
  };
  auto render = [](const Command& c) {
    auto tri = [](const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "-"; };
    return fmt::format("{} {} {} json={:d} on={:d} {}{}{}", c.data, static_cast<int>(c.verb), c.sid, c.json, c.on,
                       tri(c.input), tri(c.clip), tri(c.files));
  };
  const Case cases[] = {
      {{"--data", "/d", "status"}, "/d 0  json=0 on=0 ---"},
      {{"-data=/d", "status", "--json"}, "/d 0  json=1 on=0 ---"},
      {{"--data=/d", "watch"}, "/d 1  json=0 on=0 ---"},
      {{"--data=/d", "allow", "s1"}, "/d 2 s1 json=0 on=0 ---"},
      {{"--data=/d", "deny", "s1"}, "/d 3 s1 json=0 on=0 ---"},
      {{"--data=/d", "rotate"}, "/d 4  json=0 on=0 ---"},
      {{"--data=/d", "disconnect", "s1"}, "/d 5 s1 json=0 on=0 ---"},
      {{"--data=/d", "perm", "s1", "input=on", "clip=off"}, "/d 6 s1 json=0 on=0 10-"},
      {{"--data=/d", "perm", "s1", "files=true", "input=0"}, "/d 6 s1 json=0 on=0 0-1"},
      {{"--data=/d", "sharing", "on"}, "/d 7  json=0 on=1 ---"},
      {{"--data=/d", "sharing", "off"}, "/d 7  json=0 on=0 ---"},
      {{"--data=/d", "quit"}, "/d 8  json=0 on=0 ---"},
      {{"--data=/d", "--", "quit"}, "/d 8  json=0 on=0 ---"},
      {{"--data=/d", "bar", "on"}, "/d 9  json=0 on=1 ---"},
      {{"--data=/d", "bar", "off"}, "/d 9  json=0 on=0 ---"},
      {{"--data=/d", "panel"}, "/d 10  json=0 on=0 ---"},
      {{"--data=/d", "bar"}, "error: bar takes 1 argument"},
      {{"--data=/d", "bar", "dim"}, "error: bar: say on or off"},
      {{"--data=/d", "panel", "now"}, "error: panel takes 0 arguments"},
      {{}, "error: no command given"},
      {{"--data"}, "error: option --data needs a value"},
      {{"--data="}, "error: --data needs a directory"},
      {{"--port=1", "status"}, "error: unknown option --port=1"},
      {{"--data=/d", "frobnicate"}, "error: unknown command frobnicate"},
      {{"--data=/d", "status", "extra"}, "error: status takes 0 arguments"},
      {{"--data=/d", "allow"}, "error: allow takes 1 argument"},
      {{"--data=/d", "allow", ""}, "error: allow: empty session id"},
      {{"--data=/d", "disconnect", "a", "b"}, "error: disconnect takes 1 argument"},
      {{"--data=/d", "sharing", "maybe"}, "error: sharing: say on or off"},
      {{"--data=/d", "perm", "s1"}, "error: perm takes a session id"},
      {{"--data=/d", "perm", "s1", "input"}, "error: perm: input is not name=on|off"},
      {{"--data=/d", "perm", "s1", "input=perhaps"}, "error: perm: input=perhaps is not"},
      {{"--data=/d", "perm", "s1", "mouse=on"}, "error: perm: unknown right mouse"},
      {{"--data=/d", "perm", "s1", "input=on", "input=off"}, "error: perm: input given twice"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = ParseArgs(c.args);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r.has_value()) << render(*r);
      EXPECT_TRUE(r.error().text().starts_with(c.want.substr(7))) << r.error().text();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(render(*r), c.want);
    }
  }
  auto help = ParseArgs({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_TRUE(help.error().is(kHelp));
  // Without --data, the agent's default data directory.
  EXPECT_EQ(ParseArgs({"status"})->data, config::DefaultDir());
}

Json J(std::string_view text) { return *ParseJson(text); }

TEST(CtlWatch, OneLinePerChangeAndPerNewRequest) {
  const Json base = J(R"({"id":"d1","name":"PC","connected":true,"sharing":true,"auto_passcode":"111111",
    "passcode_mode":"auto","has_fixed":false,"fps":30,"scale":1,"kbps":2000,"video":"jpeg","audio_on":false,
    "audio_source":"system","notice_bar":true,"allow_ask":true,"controllers":[],
    "sessions":[{"sid":"s1","viewer":"v1","name":"","authed":false,"relay":false,"input":true,"clip":true,"files":true}]})");
  auto with = [&](std::string_view patch) { return base.patch(J(patch)); };
  struct Case {
    std::string name;
    Json after;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unchanged (a tick)", base, {}},
      {"sharing off", with(R"([{"op":"replace","path":"/sharing","value":false}])"), {"sharing off"}},
      {"server lost and passcode rotated",
       with(R"([{"op":"replace","path":"/connected","value":false},{"op":"replace","path":"/auto_passcode","value":"222222"}])"),
       {"server disconnected", "passcode: 222222"}},
      {"viewer signs in",
       with(R"([{"op":"replace","path":"/sessions/0/authed","value":true},{"op":"replace","path":"/sessions/0/name","value":"Alice"}])"),
       {"session s1: Alice signed in"}},
      {"rights withdrawn", with(R"([{"op":"replace","path":"/sessions/0/input","value":false}])"),
       {"session s1: input=off clip=on files=on"}},
      {"session ends", with(R"([{"op":"replace","path":"/sessions","value":[]}])"), {"session s1: ended"}},
      {"new session and a request",
       with(R"([{"op":"add","path":"/sessions/-","value":{"sid":"s2","viewer":"v2","relay":true,"ip":"10.0.0.9"}},
               {"op":"add","path":"/asks","value":[{"sid":"s2","name":"Bob","ip":"10.0.0.9","at":1}]}])"),
       {"session s2: v2 from 10.0.0.9 via relay, not signed in, input=off clip=off files=off (new)",
        "approval requested: session s2 by Bob (10.0.0.9); answer with: allow s2 | deny s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeChanges(&base, c.after), c.want);
  }
  // The same request again is not new; the first event describes the agent.
  Json asked = with(R"([{"op":"add","path":"/asks","value":[{"sid":"s1","name":"Bob","ip":"x","at":1}]}])");
  EXPECT_EQ(DescribeChanges(&asked, asked), std::vector<std::string>{});
  auto first = DescribeChanges(nullptr, base);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "agent PC (d1): server connected, sharing on, passcode 111111 (mode auto)");
}

// A port on which nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CtlAgainstApi : public ::testing::Test {
 protected:
  void SetUp() override {
    control::Status s;
    s.Name = "PC";
    s.Sharing = true;
    s.AutoPasscode = "123456";
    control::Session x;
    x.Sid = "s1";
    x.Viewer = "v1";
    x.Input = true;
    x.Clip = false;
    x.Files = true;
    s.Sessions = {x};
    fake_.SetStatus(s);
    auto server = control::Start(dir_.path(), fake_.hooks(), control::ServerOptions{.clock = &clock_});
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  int Ctl(std::vector<std::string> args, const std::function<bool()>& keep = {}) {
    args.insert(args.begin(), "--data=" + dir_.path());
    out_.str("");
    err_.str("");
    return ctl::Run(args, out_, err_, keep);
  }

  orv::testing::TempDir dir_;
  orv::testing::FakeClock clock_;
  orv::testing::LogCapture log_;
  control::testing::FakeHooks fake_;
  std::unique_ptr<control::Server> server_;
  std::ostringstream out_, err_;
};

TEST_F(CtlAgainstApi, CommandsReachTheHooks) {
  EXPECT_EQ(Ctl({"status"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("123456"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("session s1: v1 via p2p"), std::string::npos) << out_.str();

  EXPECT_EQ(Ctl({"status", "--json"}), 0) << err_.str();
  EXPECT_TRUE(out_.str().starts_with("{\n  \"id\": \"\",\n  \"name\": \"PC\",")) << out_.str();

  // Rights not named keep the session's current ones.
  EXPECT_EQ(Ctl({"perm", "s1", "clip=on"}), 0) << err_.str();
  EXPECT_EQ(Ctl({"sharing", "off"}), 0) << err_.str();
  EXPECT_EQ(Ctl({"bar", "off"}), 0) << err_.str();
  EXPECT_EQ(Ctl({"panel"}), 0) << err_.str();
  EXPECT_EQ(Ctl({"rotate"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "passcode: 654321\n");
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"SetPerm s1 1 1 1", "SetSharing 0", "SetNoticeBar 0", "ShowPanel",
                                                     "RotatePasscode"}));

  // The agent's refusal is shown as it is.
  fake_.Fail("Disconnect", "そのセッションはありません");
  EXPECT_EQ(Ctl({"disconnect", "nope"}), 1);
  EXPECT_EQ(err_.str(), "orv-remote-ctl: POST /disconnect: 404 そのセッションはありません\n");
  EXPECT_EQ(Ctl({"perm", "nope", "input=off"}), 1);
  EXPECT_EQ(err_.str(), "orv-remote-ctl: no session nope\n");
  EXPECT_EQ(Ctl({"allow", "s9"}), 1);
  EXPECT_NE(err_.str().find("404 そのセッションは返事を待っていません"), std::string::npos) << err_.str();
}

TEST_F(CtlAgainstApi, WatchPrintsChanges) {
  std::atomic<int> events{0};
  std::thread watcher([&] {
    EXPECT_EQ(Ctl({"watch"}, [&] { return ++events < 2; }), 0) << err_.str();
  });
  // After the first event, one change.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return events.load() >= 1; }));
  control::Status s = fake_.hooks().Status();
  s.Asks = {control::Ask{"s7", "Bob", "10.0.0.7", 1}};
  fake_.SetStatus(s);
  server_->Notify();
  watcher.join();
  std::string text = out_.str();
  EXPECT_TRUE(text.starts_with("agent PC (not enrolled): server not connected, sharing on, passcode 123456"))
      << text;
  EXPECT_TRUE(text.ends_with("approval requested: session s7 by Bob (10.0.0.7); answer with: allow s7 | deny s7\n"))
      << text;
}

TEST_F(CtlAgainstApi, ClearMessagesWhenTheAgentCannotBeReached) {
  std::string file = dir_.file("control.json");
  auto real = files::ReadFile(file);
  ASSERT_TRUE(real.has_value());

  ASSERT_TRUE(files::WriteFile(file, fmt::format(R"({{"port":{},"token":"t","pid":1}})", ClosedPort()), 0600));
  EXPECT_EQ(Ctl({"status"}), 1);
  EXPECT_TRUE(err_.str().starts_with("orv-remote-ctl: the agent is not running (nothing listens on 127.0.0.1:"))
      << err_.str();

  ASSERT_TRUE(files::WriteFile(file, "{", 0600));
  EXPECT_EQ(Ctl({"status"}), 1);
  EXPECT_TRUE(err_.str().starts_with("orv-remote-ctl: parse " + file + ": ")) << err_.str();

  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(Ctl({"watch"}), 1);
  EXPECT_TRUE(err_.str().starts_with("orv-remote-ctl: no control.json in " + dir_.path())) << err_.str();
  EXPECT_NE(err_.str().find("the agent is not running"), std::string::npos) << err_.str();

  // A stale token (the agent restarted since the file was read) is refused.
  ASSERT_TRUE(files::WriteFile(file, fmt::format(R"({{"port":{},"token":"stale","pid":1}})", server_->Port()), 0600));
  EXPECT_EQ(Ctl({"status"}), 1);
  EXPECT_EQ(err_.str(), "orv-remote-ctl: GET /status: 401 unauthorized\n");
  EXPECT_EQ(Ctl({"watch"}), 1);
  EXPECT_EQ(err_.str(), "orv-remote-ctl: 401: unauthorized\n");

  EXPECT_EQ(Ctl({"bogus"}), 2);
  EXPECT_TRUE(err_.str().starts_with("orv-remote-ctl: unknown command bogus\nusage: ")) << err_.str();
}

}  // namespace
}  // namespace orv::ctl
