// The real program stopped by SIGTERM while a viewer is connected: the viewer
// is told "bye", and the process ends by itself with status 0. Runs in a
// private network namespace holding only loopback (the viewer's WebRTC
// traffic stays there), against the fake control server.
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/webrtc/loopback/loopback_viewer.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using orv::testing::FakeControlServer;
using orv::testing::TempDir;
using orv::testing::WaitUntil;
using webrtc::loopback::LoopbackViewer;

// The program, started with its output in files; killed if a test ends early.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    std::vector<std::string> argv = {ORV_HOST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Under the sanitizer, GLib's load-time table is recognised at exit only
    // with full unwinding (see the WebRTC layer's leak suppressions).
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=fast_unwind_on_malloc=0";
    for (char** e = environ; *e; ++e) {
      std::string_view var(*e);
      if (var.starts_with("ASAN_OPTIONS=")) {
        asan = std::string(var) + ":fast_unwind_on_malloc=0";
      } else {
        env.emplace_back(var);
      }
    }
    env.push_back(asan);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The wait status once the program has ended (polled up to `bound`).
  std::optional<int> Wait(std::chrono::milliseconds bound) {
    WaitUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        bound);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What the viewer's side of the signaling socket saw.
struct ViewerLine {
  std::mutex mu;
  std::vector<Json> byes;
  std::vector<Json> Byes() {
    std::lock_guard lock(mu);
    return byes;
  }
};

TEST(HostShutdown, SigtermSaysByeToTheViewerAndEndsWithStatusZero) {
  ORV_REQUIRE(webrtc::loopback::InLoopbackNamespace(), "cannot make a private network namespace (unshare -n / -rn)");
  FakeControlServer server;
  TempDir dir;
  const std::string data = dir.file("data");
  Program agent({"--data", data, "--server", server.base(), "--name", "stopping"}, dir.file("out"), dir.file("err"));
  ASSERT_TRUE(agent.started());
  auto peer = server.ws().WaitConn(120s);
  ASSERT_TRUE(peer) << files::ReadFile(dir.file("err")).value_or("");

  auto viewer = LoopbackViewer::New(webrtc::loopback::ViewerOptions{.video = false});
  ASSERT_TRUE(viewer) << viewer.error().text();
  std::shared_ptr<LoopbackViewer> v = std::move(*viewer);
  const std::string sid = "shut-1", from = "viewer-1";
  v->OnCandidate([peer, sid, from](const webrtc::ICECandidateInit& c) {
    peer->SendText(DumpCompact(Json{{"type", "ice"}, {"sid", sid}, {"from", from}, {"payload", webrtc::ToJson(c)}}));
  });
  auto offer = v->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().text();
  peer->SendText(DumpCompact(Json{{"type", "connect"}, {"sid", sid}, {"from", from}, {"from_ip", "127.0.0.1"},
                                  {"payload", {{"sdp", *offer}}}}));

  // The host's side of signaling, until the socket goes.
  ViewerLine line;
  std::thread reader([&] {
    while (auto text = peer->Next(60s)) {
      auto m = ParseJson(*text).value_or(Json());
      if (!m.is_object()) continue;
      const std::string type = m.value("type", "");
      if (type == "answer") (void)v->SetAnswer(m["payload"].value("sdp", ""));
      if (type == "ice") {
        if (auto c = webrtc::ParseICECandidateInit(DumpCompact(m["payload"]))) (void)v->AddCandidate(*c);
      }
      if (type == "bye") {
        std::lock_guard lock(line.mu);
        line.byes.push_back(m);
      }
    }
  });
  // Connected: the session asks the viewer to prove itself.
  const bool connected = v->WaitCtrl("challenge", 60s).has_value();
  EXPECT_TRUE(connected) << files::ReadFile(dir.file("err")).value_or("");

  const auto asked = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  // A safety bound only; the time taken is reported, not asserted.
  auto status = agent.Wait(60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::fprintf(stderr, "the agent stopped %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
  reader.join();
  v->Vanish();
  v.reset();
  webrtc::WaitTeardowns();

  const std::string err = files::ReadFile(dir.file("err")).value_or("");
  ASSERT_TRUE(status) << "still running after SIGTERM\n" << err;
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << err;
  const auto byes = line.Byes();
  ASSERT_EQ(byes.size(), 1u) << err;
  EXPECT_EQ(byes[0], (Json{{"type", "bye"}, {"to", from}, {"sid", sid}}));
  EXPECT_NE(err.find("SIGTERM received; stopping"), std::string::npos) << err;
  EXPECT_NE(err.find("stopped in "), std::string::npos) << err;
}

}  // namespace
}  // namespace orv::agent

#if defined(__SANITIZE_ADDRESS__)
// Full unwinding on malloc, so that GLib's load-time allocations match the
// WebRTC layer's leak suppression.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

int main(int argc, char** argv) {
  orv::webrtc::loopback::EnterLoopbackNamespace(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
