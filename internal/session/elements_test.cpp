#include "internal/session/elements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/session/types.h"
#include "tests/support/wait.h"

namespace orv::session {
namespace {

using namespace std::chrono_literals;

// The session as the element subsystem sees it.
class ElementsContext final : public SessionContext {
 public:
  const std::string& Id() const override { return id_; }
  void SendCtrl(const OrderedJson& msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(msg);
  }
  void CloseSoon() override {}
  bool Allowed(uint32_t bit) const override { return (denied & bit) == 0; }
  capture::Meta FrameMeta() override { return meta; }

  std::vector<OrderedJson> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  std::atomic<uint32_t> denied{0};
  capture::Meta meta{960, 540, {1920, 0}, 1920, 1080, false};

 private:
  std::string id_ = "s1";
  std::mutex mu_;
  std::vector<OrderedJson> sent_;
};

TEST(ToFrame, MapsScalesAndHidesByCentre) {
  const capture::Meta m{960, 540, {1920, 0}, 1920, 1080, false};  // the second monitor, halved
  struct Case {
    int x, y, w, h;
    FrameRect want;
  } cases[] = {
      {1920, 0, 100, 40, {0, 0, 50, 20, true}},
      {2020, 100, 200, 60, {50, 50, 100, 30, true}},
      {1900, 0, 60, 10, {-10, 0, 30, 5, true}},  // centre inside, corner outside
      {1800, 0, 100, 10, {}},                    // centre on the first monitor
      {3830, 1070, 20, 20, {}},                  // centre at the right edge
      {2000, 10, 1, 1, {}},                      // nothing left after scaling
      {0, 0, 100, 100, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToFrame(m, c.x, c.y, c.w, c.h), c.want) << c.x << "," << c.y;
  EXPECT_EQ(ToFrame(capture::Meta{}, 0, 0, 10, 10), FrameRect{});
}

TEST(ElementsReply, ItemsSourcesAndNotes) {
  const capture::Meta m{1000, 500, {0, 0}, 1000, 500, false};
  uielem::Collected c;
  c.Elements = {{"OK", "button", "", 10, 20, 30, 40, true, true, "uia"},
                {"Far", "link", "v", 5000, 20, 30, 40, false, false, "cdp"}};
  c.Sources = {"uia", "cdp"};
  EXPECT_EQ(DumpCompact(ElementsReply(c, m)),
            R"({"t":"elements","items":[{"name":"OK","role":"button","x":10,"y":20,"w":30,"h":40,"enabled":true,)"
            R"("focus":true,"src":"uia"}],"sources":["uia","cdp"]})");

  c.Elements.erase(c.Elements.begin());
  c.Notes = {"CDP: x"};
  auto all_outside = ElementsReply(c, m);
  EXPECT_TRUE(all_outside["items"].empty());
  EXPECT_THAT(all_outside["notes"].get<std::vector<std::string>>(),
              ::testing::ElementsAre("CDP: x",
                                     "部品は 1 個取れましたが、すべて送っている画面の外でした。前面の窓が別のモニタにあるかもしれません(select で切り替えるか all を付けてください)"));

  auto nothing = ElementsReply(uielem::Collected{}, m);
  EXPECT_EQ(DumpCompact(nothing), R"({"t":"elements","items":[],"sources":[]})");
}

// A collector that waits for the test to let it answer.
struct GatedCollector {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<uielem::Query> queries;
  ElementCollector Fn() {
    return [this](const uielem::Query& q) {
      std::unique_lock lock(mu);
      queries.push_back(q);
      cv.wait(lock, [&] { return open; });
      uielem::Collected c;
      c.Elements = {{"OK", "button", "", 1920 + 200, 100, 40, 20, true, false, "uia"}};
      c.Sources = {"uia"};
      return c;
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return queries.size();
  }
};

TEST(ElementsSubsystem, OneRequestAtATimeInFramePixels) {
  ElementsContext ctx;
  GatedCollector gate;
  auto sub = NewElementsSubsystem(ctx, gate.Fn());
  EXPECT_THAT(sub->ControlTypes(), ::testing::ElementsAre("elements"));
  sub->OnControl("elements", R"({"t":"elements","all":true,"max":10,"cdp":true})");
  ASSERT_TRUE(testing::WaitUntil([&] { return gate.Calls() == 1; }));
  sub->OnControl("elements", R"({"t":"elements"})");  // dropped: one is running
  gate.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return ctx.Sent().size() == 1; }));
  EXPECT_EQ(DumpCompact(ctx.Sent()[0]),
            R"({"t":"elements","items":[{"name":"OK","role":"button","x":100,"y":50,"w":20,"h":10,"enabled":true,)"
            R"("src":"uia"}],"sources":["uia"]})");
  EXPECT_EQ(gate.Calls(), 1u);
  EXPECT_TRUE(gate.queries[0].All);
  EXPECT_TRUE(gate.queries[0].CDP);
  EXPECT_EQ(gate.queries[0].Max, 10);
  EXPECT_TRUE(gate.queries[0].CDPPorts.empty());

  // Once it has answered, the next request runs; junk fields mean defaults.
  sub->OnControl("elements", R"({"t":"elements","all":"yes","max":1e30})");
  ASSERT_TRUE(testing::WaitUntil([&] { return ctx.Sent().size() == 2; }));
  EXPECT_FALSE(gate.queries[1].All);
  sub->Stop();
}

TEST(ElementsSubsystem, NeedsTheInputRight) {
  ElementsContext ctx;
  ctx.denied = kPermInput;
  GatedCollector gate;
  gate.Open();
  auto sub = NewElementsSubsystem(ctx, gate.Fn());
  sub->OnControl("elements", R"({"t":"elements"})");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.Calls(), 0u);

  // Withdrawn while collecting: the answer is not sent.
  ctx.denied = 0;
  GatedCollector slow;
  auto sub2 = NewElementsSubsystem(ctx, slow.Fn());
  sub2->OnControl("elements", R"({"t":"elements"})");
  ASSERT_TRUE(testing::WaitUntil([&] { return slow.Calls() == 1; }));
  ctx.denied = kPermInput;
  slow.Open();
  sub2->Stop();
  EXPECT_TRUE(ctx.Sent().empty());
  sub->Stop();
}

TEST(ElementsSubsystem, StopWaitsForTheCollection) {
  ElementsContext ctx;
  GatedCollector gate;
  auto sub = NewElementsSubsystem(ctx, gate.Fn());
  sub->OnControl("elements", R"({"t":"elements"})");
  ASSERT_TRUE(testing::WaitUntil([&] { return gate.Calls() == 1; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  sub->Stop();  // returns once the collection ended; its answer is dropped
  opener.join();
  EXPECT_TRUE(ctx.Sent().empty());
  sub->OnControl("elements", R"({"t":"elements"})");  // after Stop: ignored
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.Calls(), 1u);
}

}  // namespace
}  // namespace orv::session
