// Element discovery benchmarks on a private 2560 x 1600 desktop with its own
// accessibility bus: the AT-SPI2 walk of a GTK window of 1,000 buttons, the
// browser collector over a Chromium page of 1,000 buttons, and both together
// as a viewer's "elements" request with "all" and "cdp" runs them. Target:
// under 200 ms each.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/core.h>

#include "internal/uielem/a11y_rig.h"
#include "internal/uielem/cdp.h"
#include "internal/uielem/uielem.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace orv::uielem {
namespace {

using namespace std::chrono_literals;
constexpr int kCount = 1000;

struct Rig {
  rig::Desktop desktop{2560, 1600};
  testing::TempDir dir;
  std::unique_ptr<OsCollector> os = NewOsCollector();
  std::unique_ptr<rig::Child> gtk;
  std::unique_ptr<rig::Child> chromium;
  int port = 0;
};
Rig* g_rig = nullptr;

int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

size_t CountUia(const std::vector<Element>& els) {
  size_t n = 0;
  for (const auto& e : els) n += e.Src == "uia" && e.Name.starts_with("B");
  return n;
}

bool StartGtk(Rig& r) {
  r.gtk = std::make_unique<rig::Child>(std::vector<std::string>{
      "/usr/bin/python3", ORV_UIELEM_TESTDATA "/gtk_window.py", r.dir.file("geo.json"), std::to_string(kCount)});
  return testing::WaitUntil(
      [&] {
        auto els = r.os->Collect(Query{.All = true, .Max = kCount});
        return els && CountUia(*els) >= kCount;
      },
      60s);
}

bool StartChromium(Rig& r) {
  std::string page = "<!doctype html><title>Bench page</title><style>body{margin:0}button{position:absolute;"
                     "width:22px;height:18px;padding:0;font-size:8px}</style><body>";
  for (int i = 0; i < kCount; ++i)
    page += fmt::format("<button style=\"left:{}px;top:{}px\">P{}</button>", (i % 40) * 24, (i / 40) * 20, i);
  const std::string path = r.dir.file("page.html");
  std::ofstream(path) << page;
  r.port = FreePort();
  std::vector<std::string> argv = {"/usr/bin/chromium",
                                   fmt::format("--remote-debugging-port={}", r.port),
                                   "--user-data-dir=" + r.dir.file("profile"),
                                   "--force-renderer-accessibility",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--password-store=basic",
                                   "--window-position=0,900",
                                   "--window-size=1100,700"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("file://" + path);
  r.chromium = std::make_unique<rig::Child>(argv, std::vector<std::string>{"ACCESSIBILITY_ENABLED=1"});
  return testing::WaitUntil(
      [&] {
        auto els = CollectCDP(Query{.CDP = true, .CDPPorts = {r.port}}, {});
        return els && els->size() >= static_cast<size_t>(kMaxPageElements);
      },
      60s);
}

void BM_Atspi_GtkWindow1000(benchmark::State& state) {
  if (!g_rig) return state.SkipWithError("no desktop");
  size_t n = 0;
  for (auto _ : state) {
    auto els = g_rig->os->Collect(Query{.All = true, .Max = kCount});
    if (!els) return state.SkipWithError(els.error().text().c_str());
    n = els->size();
  }
  state.counters["elements"] = static_cast<double>(n);
}
BENCHMARK(BM_Atspi_GtkWindow1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The browser starts when its first benchmark does, so that the AT-SPI walk
// above sees the GTK window alone.
bool EnsureChromium() {
  static bool up = g_rig && access("/usr/bin/chromium", X_OK) == 0 && StartChromium(*g_rig);
  return up;
}

void BM_Cdp_Page1000(benchmark::State& state) {
  if (!EnsureChromium()) return state.SkipWithError("no browser");
  size_t n = 0;
  for (auto _ : state) {
    auto els = CollectCDP(Query{.CDP = true, .CDPPorts = {g_rig->port}}, {});
    if (!els) return state.SkipWithError(els.error().text().c_str());
    n = els->size();
  }
  state.counters["elements"] = static_cast<double>(n);
}
BENCHMARK(BM_Cdp_Page1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The whole request: the desktop (GTK window and browser) and the page.
void BM_Collect_DesktopAndPage(benchmark::State& state) {
  if (!EnsureChromium()) return state.SkipWithError("no browser");
  size_t n = 0;
  for (auto _ : state) {
    Collected c = Collect(Query{.All = true, .Max = kCount, .CDP = true, .CDPPorts = {g_rig->port}}, *g_rig->os);
    n = c.Elements.size();
  }
  state.counters["elements"] = static_cast<double>(n);
}
BENCHMARK(BM_Collect_DesktopAndPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace orv::uielem

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  using namespace orv::uielem;
  auto r = std::make_unique<Rig>();
  if (!r->desktop.ok() || !rig::HaveGtkPython() || !StartGtk(*r)) {
    std::fprintf(stderr, "uielem_bench: no desktop with the GTK window\n");
    return 1;
  }
  g_rig = r.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_rig = nullptr;
  return 0;
}
