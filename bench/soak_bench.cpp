// Soak run: many viewer sessions one after another against the agent's real
// session code and WebRTC layer, with the loopback viewer, reporting the
// process's open descriptors, threads and resident memory as they go.
//
//   soak_bench [--sessions=1000] [--every=100] [--ending=Bye] [--parallel=1]
//              [--out=bench/results/soak.json]
//
// It re-executes itself inside a private network namespace that holds only
// loopback, so no packet leaves the machine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/json.h"
#include "internal/session/soak/soak.h"
#include "internal/webrtc/loopback/loopback_viewer.h"

namespace {

using orv::session::soak::Ending;

std::optional<Ending> ParseEnding(std::string_view name) {
  for (Ending e : {Ending::Bye, Ending::Vanish, Ending::FailedAuth, Ending::Lockout, Ending::NeverConnected,
                   Ending::CloseDuringAnswer, Ending::Shutdown})
    if (orv::session::soak::EndingName(e) == name) return e;
  return std::nullopt;
}

std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (!orv::webrtc::loopback::EnterLoopbackNamespace(argc, argv)) {
    fprintf(stderr, "soak_bench: no private network namespace (unshare -n / -rn); not running\n");
    return 2;
  }
  int sessions = 1000, every = 100, parallel = 1;
  Ending ending = Ending::Bye;
  std::string out = "bench/results/soak.json";
  for (int i = 1; i < argc; i++) {
    std::string_view a(argv[i]);
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!a.starts_with(key)) return std::nullopt;
      return a.substr(key.size());
    };
    if (auto v = value("--sessions=")) sessions = std::atoi(std::string(*v).c_str());
    else if (auto v = value("--every=")) every = std::atoi(std::string(*v).c_str());
    else if (auto v = value("--parallel=")) parallel = std::atoi(std::string(*v).c_str());
    else if (auto v = value("--out=")) out = std::string(*v);
    else if (auto v = value("--ending=")) {
      auto e = ParseEnding(*v);
      if (!e) {
        fprintf(stderr, "soak_bench: unknown ending %s\n", std::string(*v).c_str());
        return 2;
      }
      ending = *e;
    } else {
      fprintf(stderr, "soak_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (sessions <= 0 || every <= 0 || parallel <= 0) {
    fprintf(stderr, "soak_bench: counts must be positive\n");
    return 2;
  }

  orv::session::soak::RigOptions opt;
  opt.parallel = parallel;
  orv::session::soak::Rig rig(opt);
  orv::OrderedJson points = orv::OrderedJson::array();
  const auto start = std::chrono::steady_clock::now();
  auto record = [&](int done) {
    auto u = orv::webrtc::loopback::ReadProcessUsage();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points.push_back(orv::OrderedJson{{"sessions", done},
                                      {"fds", u.fds},
                                      {"threads", u.threads},
                                      {"rss_kib", u.rss_kib},
                                      {"elapsed_s", std::round(secs * 10) / 10}});
    fprintf(stderr, "%5d sessions: %4d descriptors, %3d threads, %7ld KiB resident (%.1f s)\n", done, u.fds,
            u.threads, u.rss_kib, secs);
  };
  record(0);
  for (int done = 0; done < sessions;) {
    int n = std::min(every, sessions - done);
    if (auto st = rig.Run(ending, n); !st) {
      fprintf(stderr, "soak_bench: %s\n", st.error().text().c_str());
      return 1;
    }
    if (auto st = rig.WaitReleased(); !st) {
      fprintf(stderr, "soak_bench: %s\n", st.error().text().c_str());
      return 1;
    }
    done += n;
    record(done);
  }

  orv::OrderedJson doc{{"date", UtcNow()},
                       {"ending", std::string(orv::session::soak::EndingName(ending))},
                       {"sessions", sessions},
                       {"parallel", parallel},
                       {"cpus", std::thread::hardware_concurrency()},
                       {"points", points}};
  std::ofstream f(out);
  if (!f) {
    fprintf(stderr, "soak_bench: cannot write %s\n", out.c_str());
    return 1;
  }
  f << orv::DumpIndented(doc) << "\n";
  return 0;
}
