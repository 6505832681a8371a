#include "cmd/orv-remote-host/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/agent_state.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

namespace orv::agent {
namespace {

using orv::testing::CanRun;
using orv::testing::DevServerScript;
using orv::testing::LogCapture;
using orv::testing::NamespacePrefix;
using orv::testing::TempDir;
using Args = std::vector<std::string>;

// A machine-wide lock name of this test process, apart from any real agent.
std::string TestLockName() { return "orv-remote-agent-test-" + std::to_string(::getpid()); }

// Runs steps 1-11 with the data directory set to dir.
Step ConfigureIn(const TempDir& dir, Args args, Agent* out = nullptr) {
  Agent a;
  a.instance_lock_name = TestLockName();
  args.insert(args.begin(), {"--data", dir.path()});
  auto s = configure(a, args);
  if (out) *out = std::move(a);
  return s;
}

config::Config OnDisk(const TempDir& dir) {
  auto c = config::Load(dir.path());
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c.value_or(config::Config());
}

TEST(Startup, UsageStatuses) {
  TempDir dir;
  EXPECT_EQ(ConfigureIn(dir, {"--help"}), 0);
  EXPECT_EQ(ConfigureIn(dir, {"-h"}), 0);
  EXPECT_EQ(ConfigureIn(dir, {"--bogus"}), 2);
  EXPECT_EQ(ConfigureIn(dir, {"--fps", "many"}), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent.json")));
}

TEST(Startup, ServerIsRequiredOnFirstRunAndStoredWithoutTrailingSlashes) {
  TempDir dir;
  {
    LogCapture log;
    EXPECT_EQ(ConfigureIn(dir, {}), 1);
    EXPECT_TRUE(log.Has("--server is required on first run")) << log.text();
  }
  EXPECT_EQ(ConfigureIn(dir, {"--server", "https://h.example///"}), std::nullopt);
  EXPECT_EQ(OnDisk(dir).Server, "https://h.example");
  // A later start without the option uses the stored address.
  Agent a;
  EXPECT_EQ(ConfigureIn(dir, {"--fps", "20"}, &a), std::nullopt);
  ASSERT_TRUE(a.cfg);
  EXPECT_EQ(a.cfg->Snapshot().Server, "https://h.example");
  EXPECT_EQ(OnDisk(dir).FPS, 20);
  EXPECT_EQ(a.data_dir, dir.path());

  // Only slashes: the stored address is replaced by an empty one.
  LogCapture log;
  EXPECT_EQ(ConfigureIn(dir, {"--server", "///"}), 1);
  EXPECT_TRUE(log.Has("--server is required on first run"));
}

TEST(Startup, ServerAddressNeedsAnHttpScheme) {
  struct Case {
    const char* server;
    bool ok;
  };
  const Case cases[] = {
      {"https://h.example", true}, {"http://127.0.0.1:8080", true}, {"HTTPS://H.example", true},
      {"Http://h", true},          {"h.example", false},            {"ftp://h", false},
      {"wss://h", false},          {"https:/h", false},             {"://h", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.server);
    TempDir dir;
    LogCapture log;
    Step s = ConfigureIn(dir, {"--server", tc.server});
    if (tc.ok) {
      EXPECT_EQ(s, std::nullopt);
      EXPECT_EQ(OnDisk(dir).Server, tc.server);
      continue;
    }
    EXPECT_EQ(s, 1);
    const std::string want = fmt::format("server address must begin with http:// or https:// (got \"{}\")", tc.server);
    EXPECT_TRUE(log.Has(want)) << log.text();
    EXPECT_EQ(OnDisk(dir).Server, "");  // not stored
  }
  // A stored address is held to the same rule.
  TempDir dir;
  auto c = config::Load(dir.path());
  ASSERT_TRUE(c);
  c->Server = "h.example";
  ASSERT_TRUE(c->Save());
  LogCapture log;
  EXPECT_EQ(ConfigureIn(dir, {"--name", "x"}), 1);
  EXPECT_TRUE(log.Has("server address must begin with http:// or https://")) << log.text();
}

TEST(Startup, NameDefaultsToHostName) {
  TempDir dir;
  ASSERT_EQ(ConfigureIn(dir, {"--server", "https://s"}), std::nullopt);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(OnDisk(dir).Name, host);
  ASSERT_EQ(ConfigureIn(dir, {"--name", "リビングPC"}), std::nullopt);
  EXPECT_EQ(OnDisk(dir).Name, "リビングPC");
  ASSERT_EQ(ConfigureIn(dir, {}), std::nullopt);
  EXPECT_EQ(OnDisk(dir).Name, "リビングPC");
}

TEST(Startup, NumbersAreSavedUncheckedAndRangeRulesApplyAtNextLoad) {
  TempDir dir;
  ASSERT_EQ(ConfigureIn(dir, {"--server", "https://s", "--quality", "500", "--fps", "0", "--kbps", "70000",
                              "--scale", "0.3", "--video", "vp8", "--audio-source", "line-in", "--passcode-mode",
                              "weird"}),
            std::nullopt);
  auto raw = ParseJson(*files::ReadFile(dir.file("agent.json")));
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["quality"], 500);
  EXPECT_EQ((*raw)["kbps"], 70000);
  EXPECT_EQ((*raw)["fps"], 15);  // 0 leaves the stored value
  auto c = OnDisk(dir);
  EXPECT_EQ(c.Quality, 60);
  EXPECT_EQ(c.Kbps, 6000);
  EXPECT_DOUBLE_EQ(c.Scale, 0.3);
  EXPECT_EQ(c.Video, "vp8");
  EXPECT_EQ(c.AudioSource, "line-in");
  EXPECT_EQ(c.PasscodeMode, "weird");
}

TEST(Startup, AudioIsOnOnlyForOn) {
  struct Case {
    const char* value;  // nullptr: option not given
    bool before;
    bool want;
  };
  const Case cases[] = {
      {"on", false, true}, {"off", true, false}, {"OFF", true, false}, {"1", true, false},
      {"On", true, false}, {nullptr, false, false}, {nullptr, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value ? tc.value : "(none)");
    TempDir dir;
    auto c = config::Load(dir.path());
    ASSERT_TRUE(c);
    c->Server = "https://s";
    c->Audio = tc.before;
    ASSERT_TRUE(c->Save());
    Args args;
    if (tc.value) args = {"--audio", tc.value};
    ASSERT_EQ(ConfigureIn(dir, args), std::nullopt);
    EXPECT_EQ(OnDisk(dir).Audio, tc.want);
  }
}

TEST(Startup, SetPasscode) {
  struct Case {
    const char* mode;
    const char* want;
  };
  for (const Case& tc : {Case{"auto", "both"}, Case{"fixed", "fixed"}, Case{"both", "both"}}) {
    SCOPED_TRACE(tc.mode);
    TempDir dir;
    ASSERT_EQ(ConfigureIn(dir, {"--server", "https://s", "--passcode-mode", tc.mode, "--set-passcode", "abcdef"}),
              std::nullopt);
    auto c = OnDisk(dir);
    EXPECT_EQ(c.PasscodeMode, tc.want);
    auto salt = Base64Decode(c.FixedSalt);
    ASSERT_TRUE(salt);
    EXPECT_EQ(*Base64Decode(c.FixedKey), config::DerivePasscodeKey("abcdef", *salt));
    EXPECT_EQ(files::ReadFile(dir.file("agent.json"))->find("abcdef"), std::string::npos);
  }
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(ConfigureIn(dir, {"--server", "https://s", "--set-passcode", "abcde"}), 1);
  EXPECT_TRUE(log.Has("fixed passcode must be at least 6 characters")) << log.text();
  EXPECT_TRUE(OnDisk(dir).FixedKey.empty());
}

TEST(Startup, ResetIdentityDiscardsEverything) {
  TempDir dir;
  ASSERT_EQ(ConfigureIn(dir, {"--server", "https://s", "--name", "old", "--fps", "30"}), std::nullopt);
  auto before = OnDisk(dir);
  before.ID = "123456789";
  before.Token = "tok";
  before.ServerKey = "key";
  ASSERT_TRUE(before.Save());
  {
    LogCapture log;
    EXPECT_EQ(ConfigureIn(dir, {"--reset-identity"}), 1);
    EXPECT_TRUE(log.Has("--server is required on first run"));
  }
  ASSERT_EQ(ConfigureIn(dir, {"--reset-identity", "--server", "https://t"}), std::nullopt);
  auto after = OnDisk(dir);
  EXPECT_NE(after.Seed, before.Seed);
  EXPECT_EQ(after.Server, "https://t");
  EXPECT_TRUE(after.ID.empty());
  EXPECT_TRUE(after.Token.empty());
  EXPECT_TRUE(after.ServerKey.empty());
  EXPECT_NE(after.Name, "old");
  EXPECT_EQ(after.FPS, 15);
}

TEST(Startup, SecondStartWithResetIdentityLeavesTheIdentityAlone) {
  // Beside an agent that holds the machine-wide lock, a start that asks to
  // reset the identity still saves its ordinary options, but the running
  // agent's key, identifier and token stay as they are.
  for (Args extra : {Args{}, Args{"--accept-eula"}, Args{"--update-now"}}) {
    SCOPED_TRACE(extra.empty() ? "plain" : extra[0]);
    TempDir dir;
    ASSERT_EQ(ConfigureIn(dir, {"--server", "https://s", "--name", "old"}), std::nullopt);
    auto c = OnDisk(dir);
    c.ID = "123456789";
    c.Token = "tok-secret";
    c.ServerKey = "key";
    ASSERT_TRUE(c.Save());
    auto before = ParseJson(*files::ReadFile(dir.file("agent.json")));
    ASSERT_TRUE(before);

    auto running = AcquireSingleInstanceNamed(TestLockName());
    ASSERT_TRUE(running);
    LogCapture log;
    Agent a;
    a.instance_lock_name = TestLockName();
    Args args = {"--data", dir.path(), "--reset-identity", "--name", "new"};
    args.insert(args.end(), extra.begin(), extra.end());
    Step s = configure(a, args);
    if (!s) s = TakeInstanceLock(a);
    EXPECT_EQ(s, 1);
    EXPECT_TRUE(log.Has("この機械では既に ORV Remote のエージェントが動いています。")) << log.text();

    auto after = ParseJson(*files::ReadFile(dir.file("agent.json")));
    ASSERT_TRUE(after);
    for (const char* key : {"seed", "id", "token", "server_key", "server"}) {
      EXPECT_EQ((*after)[key], (*before)[key]) << key;
    }
    EXPECT_EQ((*after)["name"], "new");
  }
}

TEST(Startup, ResetIdentityHoldsTheLockFromTheResetOn) {
  TempDir dir;
  ASSERT_EQ(ConfigureIn(dir, {"--server", "https://s"}), std::nullopt);
  const std::string seed = OnDisk(dir).Seed;
  Agent a;
  ASSERT_EQ(ConfigureIn(dir, {"--reset-identity", "--server", "https://t", "--accept-eula"}, &a), std::nullopt);
  EXPECT_NE(OnDisk(dir).Seed, seed);
  // The lock taken for the reset stays with this start, whatever its mode.
  EXPECT_TRUE(a.instance.has_value());
  EXPECT_FALSE(AcquireSingleInstanceNamed(TestLockName()).has_value());
  EXPECT_EQ(TakeInstanceLock(a), std::nullopt);
}

TEST(Startup, BadConfigFileEndsWithItsError) {
  TempDir dir;
  ASSERT_TRUE(files::MakeDirs(dir.path(), 0700));
  ASSERT_TRUE(files::WriteFile(dir.file("agent.json"), R"({"fps": "fast"})", 0600));
  LogCapture log;
  EXPECT_EQ(ConfigureIn(dir, {"--server", "https://s"}), 1);
  EXPECT_TRUE(log.Has("parse " + dir.file("agent.json") + ": ")) << log.text();
  EXPECT_EQ(*files::ReadFile(dir.file("agent.json")), R"({"fps": "fast"})");
}

TEST(Startup, ServiceCommandsFailOnThisPlatform) {
  TempDir dir;
  {
    LogCapture log;
    EXPECT_EQ(ConfigureIn(dir, {"--install-service"}), 1);
    EXPECT_TRUE(log.Has("install service: ")) << log.text();
  }
  {
    LogCapture log;
    EXPECT_EQ(ConfigureIn(dir, {"--uninstall-service"}), 1);
    EXPECT_TRUE(log.Has("uninstall service: ")) << log.text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent.json")));
}

TEST(Startup, PasscodeStoreLoadsFixedKeyAndAnnounceWritesState) {
  TempDir dir;
  Agent a;
  ASSERT_EQ(ConfigureIn(dir, {"--server", "https://s", "--set-passcode", "abcdef"}, &a), std::nullopt);
  ASSERT_EQ(CreatePasscodes(a), std::nullopt);
  Keys k = a.passcodes->keys();
  EXPECT_EQ(k.FixedKey, config::DerivePasscodeKey("abcdef", k.FixedSalt));
  EXPECT_EQ(k.AutoKey, config::DerivePasscodeKey(a.passcodes->current(), k.AutoSalt));
  ASSERT_EQ(announce(a), std::nullopt);
  auto state = ParseJson(*files::ReadFile(dir.file("state.json")));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["auto_passcode"], a.passcodes->current());
  EXPECT_EQ((*state)["passcode_mode"], "both");
  EXPECT_EQ((*state)["server"], "https://s");
}

TEST(Startup, InstanceLockIsSkippedForUpdateNowAndAcceptEula) {
  TempDir dir;
  for (const char* flag : {"--update-now", "--accept-eula"}) {
    Agent a;
    ASSERT_EQ(ConfigureIn(dir, {"--server", "https://s", flag}, &a), std::nullopt);
    EXPECT_EQ(TakeInstanceLock(a), std::nullopt);
    EXPECT_FALSE(a.instance.has_value());
  }
}

// --- The local control API ------------------------------------------------

std::string slurp(const std::string& path) { return files::ReadFile(path).value_or(""); }


// An agent through step 16, with a process to start parts in.
struct ControlStart {
  TempDir dir;
  HostProcess host;
  Agent a;

  Step Through16(Args args) {
    Args full = {"--server", "https://s", "--name", "desk"};
    full.insert(full.end(), args.begin(), args.end());
    if (auto s = ConfigureIn(dir, full, &a)) return s;
    a.host = &host;
    a.monitors = [] { return std::vector<control::Monitor>{{0, "Display 1", 800, 600, true}}; };
    return CreatePasscodes(a);
  }
};

TEST(StartupControl, ApiAnswersStatusWithTheTokenOfControlJson) {
  ControlStart t;
  ASSERT_EQ(t.Through16({}), std::nullopt);
  SetSharingEnabled(false);
  ASSERT_EQ(StartControlStep(t.a), std::nullopt);
  EXPECT_TRUE(SharingEnabled());
  EXPECT_TRUE(t.a.sessions_registry->ControlRunning()) << "viewers may ask while someone can answer";

  auto published = ParseJson(slurp(t.dir.file("control.json")));
  ASSERT_TRUE(published && published->is_object());
  const int port = (*published)["port"].get<int>();
  const std::string token = (*published)["token"].get<std::string>();
  ASSERT_FALSE(token.empty());

  const server::HttpClient client(std::chrono::seconds(10));
  const std::string url = fmt::format("http://127.0.0.1:{}/status", port);
  auto refused = client.Do({.url = url});
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 401);

  auto r = client.Do({.url = url, .headers = {{"Authorization", "Bearer " + token}}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  auto status = ParseJson(r->body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["name"], "desk");
  EXPECT_EQ((*status)["sharing"], true);
  EXPECT_EQ((*status)["auto_passcode"], t.a.passcodes->current());
  EXPECT_EQ((*status)["monitors"].size(), 1u);

  t.host.StopAll();
  EXPECT_FALSE(t.a.sessions_registry->ControlRunning());
  EXPECT_FALSE(client.Do({.url = url, .headers = {{"Authorization", "Bearer " + token}}}));
}

TEST(StartupControl, OneShotRunsLeaveARunningAgentsControlFileAlone) {
  for (const char* flag : {"--accept-eula", "--update-now"}) {
    SCOPED_TRACE(flag);
    ControlStart t;
    const std::string theirs = R"({"port":4242,"token":"theirs","pid":1})";
    ASSERT_TRUE(files::MakeDirs(t.dir.path(), 0700));
    std::ofstream(t.dir.file("control.json")) << theirs;
    ASSERT_EQ(t.Through16({flag}), std::nullopt);
    ASSERT_EQ(StartControlStep(t.a), std::nullopt);
    EXPECT_FALSE(t.a.sessions_registry->ControlRunning());
    EXPECT_EQ(slurp(t.dir.file("control.json")), theirs);
  }
}

// --- The real program, started twice -------------------------------------

TEST(StartupBinary, SecondAgentIsRefusedAfterSavingItsOptions) {
  std::string ns = NamespacePrefix();
  ORV_REQUIRE(!ns.empty(), "cannot make a private network namespace (unshare -rn / unshare -n)");
  const std::string devserver = DevServerScript();
  ORV_REQUIRE(!devserver.empty(), "the development control server (tools/devserver with npm packages) is missing");
  TempDir tmp;
  ASSERT_TRUE(files::MakeDirs(tmp.path(), 0700));
  const std::string pd = tmp.file("pd"), d1 = tmp.file("one"), d2 = tmp.file("two"), out = tmp.path();
  const std::string script = tmp.file("run.sh");
  // The first agent needs a control server to get through key pinning and
  // enrollment; one runs on the namespace's own loopback interface.
  std::ofstream(script) << "set -u\n"
                        << "ip link set lo up 2>/dev/null\n"
                        << "node '" << devserver << "' --port 0 --data '" << out << "/ds' --quiet"
                        << " >'" << out << "/ds.out' 2>'" << out << "/ds.err' &\n"
                        << "dspid=$!\n"
                        << "i=0\n"
                        << "while ! grep -q 'listening on' '" << out << "/ds.out' && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                        << "SERVER=$(sed -n 's/^devserver listening on //p' '" << out << "/ds.out')\n"
                        << "export ProgramData='" << pd << "'\n"
                        << "BIN='" << ORV_HOST_BINARY << "'\n"
                        << "\"$BIN\" --data '" << d1 << "' --server \"$SERVER/\" --name first"
                        << " >'" << out << "/1.out' 2>'" << out << "/1.err' &\n"
                        << "pid=$!\n"
                        << "i=0\n"
                        << "while [ ! -s '" << d1 << "/state.json' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                        << "\"$BIN\" --data '" << d2 << "' --server \"$SERVER\" --name second"
                        << " >'" << out << "/2.out' 2>'" << out << "/2.err'\n"
                        << "echo $? >'" << out << "/2.rc'\n"
                        << "kill $pid\n"
                        << "wait $pid\n"
                        << "kill $dspid\n"
                        << "wait $dspid\n";
  int rc = std::system((ns + " sh '" + script + "'").c_str());
  ASSERT_NE(rc, -1);
  std::string server = slurp(out + "/ds.out");
  server = server.substr(0, server.find('\n'));
  ASSERT_TRUE(server.starts_with("devserver listening on ")) << server << slurp(out + "/ds.err");
  server = server.substr(std::string("devserver listening on ").size());

  // The first agent came up: banner and state.json.
  EXPECT_NE(slurp(out + "/1.out").find("  Name      : first\n"), std::string::npos) << slurp(out + "/1.err");
  auto state = ParseJson(slurp(d1 + "/state.json"));
  ASSERT_TRUE(state) << slurp(out + "/1.err");
  EXPECT_EQ((*state)["name"], "first");
  EXPECT_EQ((*state)["server"], server);

  // The second one saved its options, then refused to run.
  EXPECT_EQ(slurp(out + "/2.rc"), "1\n");
  const std::string err = slurp(out + "/2.err");
  EXPECT_NE(err.find(fmt::format(fmt::runtime(kInstanceRunningMessage), pd + "/orv-remote") + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("この機械では既に ORV Remote のエージェントが動いています。"), std::string::npos);
  auto second = config::Load(d2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, "second");
  EXPECT_EQ(second->Server, server);
  EXPECT_FALSE(std::filesystem::exists(d2 + "/state.json"));
  EXPECT_FALSE(std::filesystem::exists(pd));  // the default directory is only named, not made
}

}  // namespace
}  // namespace orv::agent
