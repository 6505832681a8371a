// The desktop layout rule fed with monitor lists as X servers report them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/capture/desktop_layout.h"

namespace orv::capture {
namespace {

ScreenOutput out(int x, int y, int w, int h, bool primary = false, unsigned long name = 0) {
  return {Rect{{x, y}, {x + w, y + h}}, primary, name};
}
Rect rect(int x, int y, int w, int h) { return Rect{{x, y}, {x + w, y + h}}; }

std::string show(const DesktopLayout& l) {
  std::string s = "origin " + std::to_string(l.origin.x) + "," + std::to_string(l.origin.y) + ":";
  for (const auto& m : l.monitors) {
    s += " [" + std::to_string(m.screen.min.x) + "," + std::to_string(m.screen.min.y) + " " +
         std::to_string(m.screen.Dx()) + "x" + std::to_string(m.screen.Dy()) + "]";
  }
  return s;
}

TEST(ArrangeDesktop, OriginAndOrderInEveryArrangement) {
  const Rect root = rect(0, 0, 1920, 1080);
  struct Case {
    const char* what;
    std::vector<ScreenOutput> outputs;
    Point origin;
    std::vector<Rect> screens;  // in the layout's order
  } cases[] = {
      {"one monitor, not marked primary", {out(0, 0, 1920, 1080)}, {0, 0}, {rect(0, 0, 1920, 1080)}},
      {"the primary listed last",
       {out(0, 0, 960, 1080), out(960, 0, 960, 1080, true)},
       {960, 0},
       {rect(960, 0, 960, 1080), rect(0, 0, 960, 1080)}},
      {"no primary, listed right to left",
       {out(960, 0, 960, 1080), out(0, 0, 960, 1080)},
       {0, 0},
       {rect(0, 0, 960, 1080), rect(960, 0, 960, 1080)}},
      {"no primary, stacked: the top one",
       {out(0, 540, 1920, 540), out(0, 0, 1920, 540)},
       {0, 0},
       {rect(0, 0, 1920, 540), rect(0, 540, 1920, 540)}},
      {"no primary, none at the screen's corner",
       {out(200, 300, 800, 600), out(1000, 100, 800, 600)},
       {200, 300},
       {rect(200, 300, 800, 600), rect(1000, 100, 800, 600)}},
      {"a zero-size primary is no monitor",
       {out(0, 0, 0, 0, true), out(960, 0, 960, 1080), out(100, 0, 860, 1080)},
       {100, 0},
       {rect(100, 0, 860, 1080), rect(960, 0, 960, 1080)}},
      {"zero width or zero height alone",
       {out(0, 0, 0, 1080), out(0, 0, 1920, 0), out(500, 0, 1420, 1080)},
       {500, 0},
       {rect(500, 0, 1420, 1080)}},
      {"only zero-size outputs: the root window", {out(0, 0, 0, 0), out(10, 10, 0, 0, true)}, {0, 0}, {root}},
      {"no outputs: the root window", {}, {0, 0}, {root}},
      {"negative positions",
       {out(0, 0, 1920, 1080), out(-50, -20, 100, 100)},
       {-50, -20},
       {rect(-50, -20, 100, 100), rect(0, 0, 1920, 1080)}},
      {"negative size is no monitor", {out(100, 100, -100, 50), out(300, 0, 100, 100)}, {300, 0},
       {rect(300, 0, 100, 100)}},
  };
  for (const Case& c : cases) {
    DesktopLayout l = ArrangeDesktop(c.outputs, root);
    std::vector<Rect> screens;
    for (const auto& m : l.monitors) screens.push_back(m.screen);
    EXPECT_EQ(l.origin, c.origin) << c.what << ": " << show(l);
    EXPECT_EQ(screens, c.screens) << c.what << ": " << show(l);
    // Desktop coordinates are screen coordinates less the origin; the first
    // monitor is at desktop (0, 0).
    for (const auto& m : l.monitors) {
      EXPECT_EQ(m.desk.min.x, m.screen.min.x - c.origin.x) << c.what;
      EXPECT_EQ(m.desk.min.y, m.screen.min.y - c.origin.y) << c.what;
      EXPECT_EQ(m.desk.Dx(), m.screen.Dx()) << c.what;
      EXPECT_EQ(m.desk.Dy(), m.screen.Dy()) << c.what;
    }
    ASSERT_FALSE(l.monitors.empty()) << c.what;
    EXPECT_EQ(l.monitors[0].desk.min, (Point{0, 0})) << c.what;
  }
}

TEST(ArrangeDesktop, ListingOrderDoesNotMatter) {
  // The same three monitors in every order the server might list them.
  std::vector<ScreenOutput> outputs = {out(0, 0, 800, 600, false, 3), out(0, 0, 800, 600, false, 1),
                                       out(800, 0, 1024, 768, false, 2)};
  std::vector<DesktopMonitor> first;
  std::sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  do {
    DesktopLayout l = ArrangeDesktop(outputs, rect(0, 0, 1824, 768));
    if (first.empty()) first = l.monitors;
    EXPECT_EQ(l.monitors, first);
    EXPECT_EQ(l.origin, (Point{0, 0}));
  } while (std::next_permutation(outputs.begin(), outputs.end(),
                                 [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_EQ(first.size(), 3u);
}

}  // namespace
}  // namespace orv::capture
