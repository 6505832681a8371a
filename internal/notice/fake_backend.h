// A backend for tests: it keeps viewer windows as records and synchronises
// them at once, on the posting thread, so a test sees the effect of each call
// when it returns.
//
// Threading: posts come under the Notice's backend lock; the test reads the
// records after its calls return, from one thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/notice/notice.h"

namespace orv::notice::testing {

struct FakeWindow {
  int index = 0;
  std::string title;
  bool visible = false;
  bool minimised = false;
  int restores = 0;
  int redraws = 0;
};

class FakeWindows final : public Windows {
 public:
  bool Has(const std::string& sid) const override { return wins.contains(sid); }
  std::vector<std::string> Sids() const override {
    std::vector<std::string> out;
    for (const auto& [sid, w] : wins) out.push_back(sid);
    return out;
  }
  bool Create(const Viewer& v, int index) override {
    if (failing.contains(v.SID)) return false;
    FakeWindow w;
    w.index = index;
    wins[v.SID] = w;
    return true;
  }
  void SetTitle(const std::string& sid, const std::string& title) override { wins.at(sid).title = title; }
  bool Visible(const std::string& sid) const override { return wins.at(sid).visible; }
  void Restore(const std::string& sid) override {
    auto& w = wins.at(sid);
    w.visible = true;
    w.minimised = false;
    ++w.restores;
  }
  void Redraw(const std::string& sid) override { ++wins.at(sid).redraws; }
  void Destroy(const std::string& sid) override {
    wins.erase(sid);
    destroyed.push_back(sid);
  }
  // What the title bar's × does: still visible, minimised.
  void Minimise(const std::string& sid) { wins.at(sid).minimised = true; }

  std::map<std::string, FakeWindow> wins;
  std::set<std::string> failing;  // Create fails for these
  std::vector<std::string> destroyed;
};

// What the fake backends of one test share: the windows survive a backend.
struct FakeDesktop {
  FakeWindows windows;
  std::string bar;  // the text last shown; empty when hidden
  int backends_made = 0;
  int generation = 0;  // backends of older generations report themselves dead
  // What losing the display does: every backend made so far gives up.
  void LoseAll() { ++generation; }
};

class FakeBackend final : public Backend {
 public:
  // Like the desktop's, a new backend draws the whole state.
  FakeBackend(Notice& n, FakeDesktop& d) : n_(n), d_(d), generation_(d.generation) {
    ++d_.backends_made;
    RefreshBar();
    SyncPanel(false);
  }
  void RefreshBar() override { d_.bar = n_.BarText(); }
  void SyncPanel(bool show_all) override { syncWindows(d_.windows, n_.PanelList(), show_all); }
  bool Alive() const override { return generation_ == d_.generation; }

 private:
  Notice& n_;
  FakeDesktop& d_;
  const int generation_;
};

// d must outlive every backend made.
inline BackendFactory FakeFactory(FakeDesktop& d) {
  return [&d](Notice& n) { return std::make_unique<FakeBackend>(n, d); };
}

}  // namespace orv::notice::testing
