// Self-update against the development control server, which publishes a
// second build of the program (the same code reporting a newer version) and
// serves it over https with its own certificate.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/orv-remote-host/startup.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/version.h"
#include "internal/server/server_api.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using testing::CanRun;
using testing::DevServerScript;
using testing::NamespacePrefix;
using testing::TempDir;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The agent built as version A runs with a short update interval; the server
// publishes version B. The agent downloads, verifies and swaps it, stops in
// order and becomes version B in the same process.
TEST(SelfUpdateBinary, PublishedUpdateReplacesAndRestartsTheRunningAgent) {
  const std::string ns = NamespacePrefix();
  ORV_REQUIRE(!ns.empty(), "cannot make a private network namespace (unshare -rn / unshare -n)");
  const std::string devserver = DevServerScript();
  ORV_REQUIRE(!devserver.empty(), "the development control server (node, npm packages, openssl) is missing");
  TempDir tmp;
  const std::string out = tmp.path();
  // Never the build's own programs: copies are replaced.
  fs::create_directories(out + "/bin");
  fs::create_directories(out + "/next");
  fs::copy_file(ORV_HOST_BINARY, out + "/bin/orv-remote-host");
  fs::copy_file(ORV_HOST_NEXT_BINARY, out + "/next/orv-remote-host");
  // Without their debug information the programs are a tenth of the size,
  // which keeps copying, hashing and downloading them quick.
  if (CanRun("strip --version")) {
    ASSERT_TRUE(CanRun("strip --strip-debug '" + out + "/bin/orv-remote-host' '" + out + "/next/orv-remote-host'"));
  }
  const auto digest = [](const std::string& path) {
    auto d = crypto::Sha256File(path);
    return d ? HexEncode(*d) : std::string("unreadable");
  };
  const std::string next = digest(out + "/next/orv-remote-host");
  const std::string installed = digest(out + "/bin/orv-remote-host");
  ASSERT_NE(next, installed);

  const std::string script = out + "/run.sh";
  std::ofstream(script)
      << "set -u\n"
      << "ip link set lo up 2>/dev/null\n"
      << "cd '" << out << "'\n"
      << "node '" << devserver << "' --port 0 --data ds --quiet --publish next/orv-remote-host"
      << " --publish-version " << ORV_NEXT_VERSION << " --publish-platform " << kPlatform
      << " >ds.out 2>ds.err &\n"
      << "dspid=$!\n"
      << "i=0\n"
      << "while ! grep -q 'downloads on' ds.out && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
      << "SERVER=$(sed -n 's/^devserver listening on //p' ds.out)\n"
      << "CERT=$(sed -n 's/^devserver downloads on .* (certificate \\(.*\\))$/\\1/p' ds.out)\n"
      << "export ProgramData='" << out << "/pd'\n"
      << "ORV_EXTRA_CA_FILE=\"$CERT\" ./bin/orv-remote-host --data data --server \"$SERVER\" --name upd"
      << " --update-interval 1 >agent.out 2>agent.err &\n"
      << "pid=$!\n"
      << "echo $pid >agent.pid\n"
      << "i=0\n"
      << "while ! grep -q 'update: now running' agent.err && [ $i -lt 1800 ]; do sleep 0.1; i=$((i+1)); done\n"
      // The same process, now running the new program, connects again.
      << "i=0\n"
      << "while [ \"$(grep -c 'signaling ready' agent.err)\" -lt 2 ] && [ $i -lt 1800 ]; do sleep 0.1; i=$((i+1)); done\n"
      << "kill -0 $pid && echo alive >agent.alive\n"
      << "readlink /proc/$pid/exe >agent.exe\n"
      << "curl -s \"$SERVER/api/v1/devices\" >devices.json\n"
      << "kill $pid\n"
      << "wait $pid\n"
      << "echo $? >agent.rc\n"
      << "kill $dspid\n"
      << "wait $dspid\n";
  int rc = std::system((ns + " sh '" + script + "'").c_str());
  ASSERT_NE(rc, -1);
  const std::string err = slurp(out + "/agent.err");
  const std::string banner = slurp(out + "/agent.out");
  SCOPED_TRACE("agent log:\n" + err + "\ndevserver:\n" + slurp(out + "/ds.out") + slurp(out + "/ds.err"));

  // Version A found, verified and applied version B ...
  EXPECT_NE(err.find(fmt::format("update: {} -> {} が公開されています", kVersion, ORV_NEXT_VERSION)), std::string::npos);
  EXPECT_NE(err.find(fmt::format("update: 検証 OK。{} を適用します", ORV_NEXT_VERSION)), std::string::npos);
  // ... stopped in order, and the same process started as version B.
  EXPECT_NE(err.find("stopped in "), std::string::npos);
  EXPECT_NE(err.find(fmt::format("update: now running {} (updated from {})", ORV_NEXT_VERSION, kVersion)),
            std::string::npos);
  EXPECT_NE(banner.find(fmt::format("orv-remote agent {} ( {} )", kVersion, kPlatform)), std::string::npos);
  EXPECT_NE(banner.find(fmt::format("orv-remote agent {} ( {} )", ORV_NEXT_VERSION, kPlatform)), std::string::npos);
  EXPECT_EQ(slurp(out + "/agent.alive"), "alive\n");
  EXPECT_EQ(slurp(out + "/agent.exe"), out + "/bin/orv-remote-host\n");
  EXPECT_EQ(slurp(out + "/agent.rc"), "0\n");  // stopped by SIGTERM as version B
  // The server sees the new version; version B is not offered itself again.
  EXPECT_NE(slurp(out + "/devices.json").find(fmt::format("\"version\":\"{}\"", ORV_NEXT_VERSION)), std::string::npos);
  EXPECT_EQ(err.find("update: update:"), std::string::npos);

  // The program in place is B, made executable; A is kept as the backup.
  EXPECT_EQ(digest(out + "/bin/orv-remote-host"), next);
  EXPECT_EQ(digest(out + "/bin/orv-remote-host.old"), installed);
  struct stat st{};
  ASSERT_EQ(::stat((out + "/bin/orv-remote-host").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(out + "/bin/orv-remote-host.update-pending"));
}

// Starts `server` offering a file holding "the next build" as the next version.
::testing::AssertionResult publishNextBuild(const TempDir& tmp, testing::DevServerProcess& server) {
  const std::string program = tmp.file("published");
  std::ofstream(program) << "the next build";
  if (!server.Start(DevServerScript(),
                    {"--publish", program, "--publish-version", ORV_NEXT_VERSION, "--publish-platform", kPlatform}))
    return ::testing::AssertionFailure() << "the development server did not start";
  return ::testing::AssertionSuccess();
}

// Makes `a` an agent of that server whose program file holds "the running build".
::testing::AssertionResult runningBuild(const TempDir& tmp, const testing::DevServerProcess& server, Agent& a) {
  a.cfg = testing::NewConfig(tmp, server.base());
  if (auto st = server::pinServerKey(server::HttpClient(10s), *a.cfg); !st)
    return ::testing::AssertionFailure() << "pinning the server key: " << st.error().text();
  a.exe = tmp.file("orv-remote-host");
  std::ofstream(a.exe) << "the running build";
  return ::testing::AssertionSuccess();
}

class ViewerSession final : public signaling::SessionHandle {
 public:
  Status HandleOffer(const std::string&) override { return {}; }
  void AddICE(std::string_view) override {}
  void Close() override {}
};

// The update loop as start-up wires it: while a viewer is connected the
// published update is only announced; once the viewer leaves, the next round
// applies it and asks the process to stop for the restart.
TEST(SelfUpdateLoop, ConnectedViewerPutsTheUpdateOffUntilItLeaves) {
  ORV_REQUIRE(!DevServerScript().empty() && CanRun("openssl version"), "the development control server (node, npm packages, openssl) is missing");
  TempDir tmp;
  testing::DevServerProcess server;
  ASSERT_TRUE(publishNextBuild(tmp, server));
  ::setenv(server::kExtraCaFileVariable, server.cert().c_str(), 1);

  Agent a;
  HostProcess host;
  a.host = &host;
  ASSERT_TRUE(runningBuild(tmp, server, a));
  a.opts.update_interval = 1;
  a.sessions_registry->regAdd("s1", "v1", false, std::make_shared<ViewerSession>());

  testing::LogCapture logs;
  ASSERT_FALSE(StartUpdateLoop(a));
  ASSERT_TRUE(logs.WaitFor("update: セッション中なので次回に見送ります", 20s));
  EXPECT_EQ(slurp(a.exe), "the running build");
  EXPECT_FALSE(a.restart->load());

  a.sessions_registry->regRemove("s1");
  ASSERT_TRUE(logs.WaitFor(fmt::format("update: {} を適用しました。再起動します", ORV_NEXT_VERSION), 20s));
  EXPECT_EQ(host.Run(), 0);  // the loop asked for the orderly stop
  EXPECT_TRUE(a.restart->load());
  EXPECT_EQ(slurp(a.exe), "the next build");
  ::unsetenv(server::kExtraCaFileVariable);
}

// --no-update starts no loop; without the extra certificate the server's own
// is refused, so nothing is applied.
TEST(SelfUpdateLoop, OffByOptionAndUntrustedCertificateRefused) {
  ORV_REQUIRE(!DevServerScript().empty() && CanRun("openssl version"), "the development control server (node, npm packages, openssl) is missing");
  TempDir tmp;
  testing::DevServerProcess server;
  ASSERT_TRUE(publishNextBuild(tmp, server));
  ::unsetenv(server::kExtraCaFileVariable);

  Agent a;
  ASSERT_TRUE(runningBuild(tmp, server, a));

  {
    HostProcess host;
    a.host = &host;
    a.opts.no_update = true;
    testing::LogCapture logs;
    ASSERT_FALSE(StartUpdateLoop(a));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(logs.Has("update:"));
  }

  testing::LogCapture logs;
  update::Options o = UpdateOptions(a);
  o.AfterApply = [] {};
  auto st = update::Once({}, o);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("GET \"https://127.0.0.1:"), std::string::npos) << st.error().text();
  EXPECT_EQ(slurp(a.exe), "the running build");
}

}  // namespace
}  // namespace orv::agent
