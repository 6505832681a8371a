// The portable rules of element discovery: tidying, the role tables, the
// screen test and how Collect combines its collectors' answers and failures.
#include "internal/uielem/uielem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/uielem/fake_uielem.h"

namespace orv::uielem {
namespace {

using ::testing::ElementsAre;

Element El(std::string name, int w, int h, std::string src = "uia") {
  return Element{std::move(name), "button", "", 10, 10, w, h, true, false, std::move(src)};
}

std::vector<std::string> Names(const std::vector<Element>& els) {
  std::vector<std::string> out;
  for (const auto& e : els) out.push_back(e.Name);
  return out;
}

TEST(Tidy, DropsEmptyAndNamelessSortsByAreaStablyAndCuts) {
  std::vector<Element> els = {El("big", 100, 100), El("a", 10, 10),  El("", 5, 5),    El("zero", 0, 10),
                              El("b", 20, 5),       El("neg", 10, -1), El("c", 5, 20), El("small", 2, 2)};
  Element valued = El("", 3, 3);
  valued.Value = "v";
  els.push_back(valued);
  Tidy(els, 100);
  // a, b and c have the same area and keep their order.
  EXPECT_THAT(Names(els), ElementsAre("small", "", "a", "b", "c", "big"));
  Tidy(els, 2);
  EXPECT_THAT(Names(els), ElementsAre("small", ""));
}

TEST(Roles, ControlTypesAndAtspiNames) {
  struct Case {
    int id;
    const char* role;
  } cases[] = {{50000, "button"}, {50004, "edit"}, {50020, "text"}, {50030, "document"},
               {50040, "appbar"}, {50100, "type50100"}, {49999, "type49999"}, {-1, "type-1"}};
  for (const auto& c : cases) EXPECT_EQ(RoleForControlType(c.id), c.role) << c.id;

  struct Named {
    const char* atspi;
    const char* role;
  } named[] = {{"push button", "button"}, {"toggle button", "button"}, {"check box", "checkbox"},
               {"entry", "edit"},         {"text", "edit"},            {"list item", "listitem"},
               {"list box", "list"},      {"frame", "window"},         {"document web", "document"},
               {"label", "text"},         {"window", "window"},        {"no such role", "custom"},
               {"", "custom"}};
  for (const auto& n : named) EXPECT_EQ(RoleForAtspi(n.atspi), n.role) << n.atspi;
  EXPECT_TRUE(AtspiLayoutOnly("filler"));
  EXPECT_TRUE(AtspiLayoutOnly("redundant object"));
  EXPECT_FALSE(AtspiLayoutOnly("push button"));
}

TEST(Within, MarginAndEmptyArea) {
  const Rect screen{0, 0, 1920, 1080};
  EXPECT_TRUE(Within({-8, -8, 1936, 1096}, screen));
  EXPECT_FALSE(Within({-9, 0, 10, 10}, screen));
  EXPECT_FALSE(Within({1900, 1000, 29, 10}, screen));
  // A second monitor to the left of the primary one is part of the virtual screen.
  EXPECT_TRUE(Within({-1500, 100, 200, 50}, Rect{-1920, 0, 3840, 1080}));
  EXPECT_TRUE(Within({-5000, -5000, 10, 10}, Rect{0, 0, 0, 1080}));
  EXPECT_TRUE(Within({2147483000, 0, 2000, 10}, Rect{}));
  EXPECT_FALSE(Within({2147483000, 0, 600, 10}, screen));
}

TEST(ElementJson, OmitsEmptyValueAndFalseFocus) {
  Element e{"OK", "button", "", 1, 2, 3, 4, true, false, "uia"};
  EXPECT_EQ(DumpCompact(ElementJson(e)),
            R"({"name":"OK","role":"button","x":1,"y":2,"w":3,"h":4,"enabled":true,"src":"uia"})");
  e.Value = "v";
  e.Focus = true;
  e.Enabled = false;
  EXPECT_EQ(DumpCompact(ElementJson(e)),
            R"({"name":"OK","role":"button","value":"v","x":1,"y":2,"w":3,"h":4,"enabled":false,"focus":true,"src":"uia"})");
}

TEST(Collect, CombinesSourcesAndLimits) {
  std::vector<Element> os;
  for (int i = 0; i < 500; ++i) os.push_back(El("e" + std::to_string(i), 10 + i, 10));
  FakeOsCollector fake(os);
  std::vector<Element> seen_by_cdp;
  auto cdp = [&](const Query&, const std::vector<Element>& got) -> Result<std::vector<Element>> {
    seen_by_cdp = got;
    return std::vector<Element>{El("page", 1, 1, "cdp")};
  };
  Collected c = Collect(Query{.All = true, .Max = 0, .CDP = true}, fake, cdp);
  EXPECT_THAT(c.Sources, ElementsAre("uia", "cdp"));
  EXPECT_TRUE(c.Notes.empty());
  ASSERT_EQ(c.Elements.size(), 400u);  // Max 0 means 400
  EXPECT_EQ(c.Elements[0].Name, "page");
  EXPECT_EQ(seen_by_cdp.size(), 500u);  // the browser side sees everything gathered

  c = Collect(Query{.Max = 10}, fake, cdp);
  EXPECT_THAT(c.Sources, ElementsAre("uia"));
  EXPECT_EQ(c.Elements.size(), 10u);
  EXPECT_EQ(fake.Queries().back().Max, 10);
}

TEST(Collect, FailuresBecomeNotes) {
  FakeOsCollector broken(std::unexpected(Error("bus gone")));
  auto cdp = [](const Query&, const std::vector<Element>& got) -> Result<std::vector<Element>> {
    EXPECT_TRUE(got.empty());
    return std::unexpected(Error("no port"));
  };
  Collected c = Collect(Query{.CDP = true}, broken, cdp);
  EXPECT_TRUE(c.Elements.empty());
  EXPECT_TRUE(c.Sources.empty());
  EXPECT_THAT(c.Notes, ElementsAre("OS のアクセシビリティ: bus gone", "CDP: no port"));

  // A collector that answers with nothing still counts as a source.
  FakeOsCollector empty(std::vector<Element>{});
  c = Collect(Query{}, empty, cdp);
  EXPECT_THAT(c.Sources, ElementsAre("uia"));
  EXPECT_TRUE(c.Notes.empty());
}

}  // namespace
}  // namespace orv::uielem
