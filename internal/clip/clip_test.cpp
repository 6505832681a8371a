// The sync's rules against a fake clipboard, with time driven by a fake clock:
// the poller runs one pass each time the test lets one of its sleeps end.
#include "internal/clip/clip.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clip/fake_clip.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait.h"

namespace orv::clip {
namespace {

using namespace std::chrono_literals;

TEST(CutUtf8, CutsAtTheLastWholeCharacter) {
  const std::string e_acute = "\xC3\xA9";          // 2 bytes
  const std::string hiragana = "\xE3\x81\x82";     // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";    // 4 bytes
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"a", 0, ""},
      {"ab" + e_acute, 3, "ab"},              // cut would split the 2-byte character
      {"ab" + e_acute, 4, "ab" + e_acute},    // fits exactly
      {"a" + hiragana, 2, "a"},               // after its first byte
      {"a" + hiragana, 3, "a"},               // after its second byte
      {"a" + hiragana + "b", 4, "a" + hiragana},
      {emoji + emoji, 5, emoji},
      {emoji + emoji, 7, emoji},
      {emoji + emoji, 8, emoji + emoji},
      {hiragana + "z", 3, hiragana},          // the next byte starts a character
      // Not UTF-8: stray continuation bytes count as characters of their own.
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"ab\xE3", 2, "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUtf8(c.in, c.max), c.want) << "max " << c.max << " of " << c.in.size() << " bytes";
  }
}

// Holds the poller in each sleep until the test lets one end; Step lets one
// end and returns once the poller has made its pass and sleeps again.
class Ticks {
 public:
  explicit Ticks(testing::FakeClock& clock) {
    clock.OnSleep([this](std::chrono::milliseconds) { Enter(); });
  }
  // Returns once the poller has begun its first sleep (its first read done).
  void WaitAsleep() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return sleeping_ > 0; }));
  }
  void Step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      std::unique_lock lock(mu_);
      const int before = sleeping_;
      ++permits_;
      cv_.notify_all();
      ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return sleeping_ > before; }));
    }
  }
  // Lets every sleep end from now on (before the poller is stopped).
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void Enter() {
    std::unique_lock lock(mu_);
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0 || open_; });
    if (permits_ > 0) --permits_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeping_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

// What the viewer was sent, and the log lines about it.
struct ViewerEnd {
  void Send(const OrderedJson& m) {
    std::lock_guard lock(mu);
    sent.push_back(m);
    cv.notify_all();
  }
  std::vector<OrderedJson> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Waits until n messages were sent.
  bool WaitSent(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return sent.size() >= n; });
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OrderedJson> sent;
  std::vector<std::string> logs;
};

OrderedJson ClipMsg(const std::string& text) {
  OrderedJson m;
  m["t"] = "clip";
  m["text"] = text;
  return m;
}

// One viewer's sync over a fake clipboard and a fake clock.
class ClipSync : public ::testing::Test {
 protected:
  void StartViewer() {
    viewer_ = std::make_unique<Viewer>(
        board_, clock_,
        Viewer::Hooks{[this](const OrderedJson& m) { end_.Send(m); }, [this] { return allowed_.load(); },
                      [this](std::string_view l) {
                        std::lock_guard lock(end_.mu);
                        end_.logs.emplace_back(l);
                      }});
    viewer_->Start();
    ticks_.WaitAsleep();
  }
  void TearDown() override {
    ticks_.Open();
    if (viewer_) viewer_->Stop();
  }
  // Delivers a "clip" as the viewer would send it and waits until it was written.
  void FromViewer(const std::string& text) {
    const size_t sets = board_->Sets().size();
    viewer_->OnMessage("clip", DumpCompact(ClipMsg(text)));
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return board_->Sets().size() > sets; }));
  }

  std::shared_ptr<FakeClipboard> board_ = std::make_shared<FakeClipboard>();
  testing::FakeClock clock_;
  Ticks ticks_{clock_};
  ViewerEnd end_;
  std::atomic<bool> allowed_{true};
  std::unique_ptr<Viewer> viewer_;
};

TEST_F(ClipSync, PollsOncePerSecondAndSendsOnlyNewText) {
  board_->Copy("there before");
  StartViewer();
  EXPECT_EQ(board_->Reads(), 1);
  ticks_.Step(3);
  EXPECT_EQ(board_->Reads(), 4);  // one read per pass
  for (auto d : clock_.sleeps()) EXPECT_EQ(d, 1000ms);
  EXPECT_TRUE(end_.Sent().empty()) << "what was there when the viewer came is not sent";

  board_->Copy("first copy");
  ticks_.Step();
  ASSERT_EQ(end_.Sent().size(), 1u);
  EXPECT_EQ(end_.Sent()[0], ClipMsg("first copy"));

  ticks_.Step(2);  // the same text again: nothing
  board_->Copy(std::nullopt);  // an image, say
  ticks_.Step();
  board_->Copy("");
  ticks_.Step();
  board_->Copy(std::string(2 * kMaxText, 'x'));  // over the limit
  ticks_.Step();
  EXPECT_EQ(end_.Sent().size(), 1u);

  board_->Copy("first copy");  // the viewer has this text already
  ticks_.Step();
  EXPECT_EQ(end_.Sent().size(), 1u);
  board_->Copy("second copy");
  ticks_.Step();
  ASSERT_EQ(end_.Sent().size(), 2u);
  EXPECT_EQ(end_.Sent()[1], ClipMsg("second copy"));
}

TEST_F(ClipSync, ViewerTextIsSetCutAndNeverSentBack) {
  StartViewer();
  FromViewer("from the viewer");
  ticks_.Step(2);
  EXPECT_TRUE(end_.Sent().empty());

  // 2 MiB of three-byte characters: 1 MiB is not a character boundary.
  std::string big;
  while (big.size() < 2 * kMaxText) big += "\xE3\x81\x82";
  FromViewer(big);
  const std::string set = board_->Sets().back();
  EXPECT_EQ(set.size(), kMaxText - kMaxText % 3);
  EXPECT_EQ(set, big.substr(0, set.size()));
  ticks_.Step(2);
  EXPECT_TRUE(end_.Sent().empty()) << "the cut text came back";

  // Empty texts from the viewer are ignored.
  viewer_->OnMessage("clip", R"({"t":"clip","text":""})");
  viewer_->OnMessage("clip_get", R"({"t":"clip_get"})");
  ASSERT_TRUE(end_.WaitSent(1));
  EXPECT_EQ(end_.Sent()[0], ClipMsg(set));
  EXPECT_EQ(board_->Sets().size(), 2u);
}

TEST_F(ClipSync, ClipGetRepliesWithTheDeviceTextOrNothing) {
  StartViewer();
  struct Case {
    std::optional<std::string> device;
    std::string reply;
  } cases[] = {
      {"on the device", "on the device"},
      {std::nullopt, ""},                              // not text
      {std::string(kMaxText, 'y'), std::string(kMaxText, 'y')},
      {std::string(kMaxText + 1, 'y'), ""},            // over the limit
  };
  size_t n = 0;
  for (const auto& c : cases) {
    board_->Copy(c.device);
    viewer_->OnMessage("clip_get", R"({"t":"clip_get"})");
    ASSERT_TRUE(end_.WaitSent(++n));
    EXPECT_EQ(end_.Sent().back(), ClipMsg(c.reply)) << n;
  }
}

TEST_F(ClipSync, MalformedOrEarlyMessagesAreDropped) {
  board_->Copy("device");
  viewer_ = std::make_unique<Viewer>(board_, clock_,
                                     Viewer::Hooks{[this](const OrderedJson& m) { end_.Send(m); }, {}, {}});
  // Before Start (the viewer not admitted yet): nothing happens.
  viewer_->OnMessage("clip_get", R"({"t":"clip_get"})");
  viewer_->OnMessage("clip", R"({"t":"clip","text":"early"})");
  viewer_->Start();
  ticks_.WaitAsleep();
  for (const char* bad : {R"({"t":"clip","text":5})", R"({"t":"clip","text":["a"]})", R"({"t":"clip")",
                          R"(["clip","x"])", R"({"t":"clip"})"}) {
    viewer_->OnMessage("clip", bad);
  }
  viewer_->OnMessage("clip", R"({"t":"clip","TEXT":"late"})");  // keys in any case
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return !board_->Sets().empty(); }));
  EXPECT_EQ(board_->Sets(), std::vector<std::string>{"late"});
  EXPECT_TRUE(end_.Sent().empty());
}

TEST_F(ClipSync, WithdrawnRightStopsPollingAndMessages) {
  board_->Copy("a");
  StartViewer();
  allowed_ = false;
  const int reads = board_->Reads();
  board_->Copy("copied while withdrawn");
  ticks_.Step(3);
  EXPECT_EQ(board_->Reads(), reads) << "polled while the right was withdrawn";
  viewer_->OnMessage("clip", R"({"t":"clip","text":"from the viewer"})");
  viewer_->OnMessage("clip_get", R"({"t":"clip_get"})");

  allowed_ = true;
  ticks_.Step();  // reads again, but what was copied meanwhile is not sent
  ticks_.Step();
  EXPECT_TRUE(end_.Sent().empty());
  EXPECT_TRUE(board_->Sets().empty());
  board_->Copy("after");
  ticks_.Step();
  ASSERT_EQ(end_.Sent().size(), 1u);
  EXPECT_EQ(end_.Sent()[0], ClipMsg("after"));
}

// Withdrawn and granted again between two reads: the poller never saw the
// withdrawal, but what was copied meanwhile is still not sent.
TEST_F(ClipSync, BriefWithdrawalBetweenReadsSendsNothingCopiedMeanwhile) {
  StartViewer();
  allowed_ = false;
  viewer_->RightChanged();
  board_->Copy("copied while withdrawn");
  allowed_ = true;
  viewer_->RightChanged();
  ticks_.Step(2);
  EXPECT_TRUE(end_.Sent().empty());
  board_->Copy("after");
  ticks_.Step();
  ASSERT_EQ(end_.Sent().size(), 1u);
  EXPECT_EQ(end_.Sent()[0], ClipMsg("after"));
}

TEST_F(ClipSync, WriteFailureIsLoggedAndTheTextStillCountsAsTheViewers) {
  StartViewer();
  board_->FailSet(true);
  viewer_->OnMessage("clip", R"({"t":"clip","text":"lost"})");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return !end_.Logs().empty(); }));
  EXPECT_EQ(end_.Logs()[0], "clipboard set: clipboard: cannot take the clipboard");
  // The viewer has "lost", so the device copying it is not news to it.
  board_->Copy("lost");
  ticks_.Step();
  EXPECT_TRUE(end_.Sent().empty());
}

// A read that began before the viewer's text was set may return the older
// device text; it must not be sent (and then the viewer's own text after it).
class SlowBoard final : public Clipboard {
 public:
  Result<std::string> Get() override {
    std::unique_lock lock(mu);
    ++reads;
    const std::string seen = text;  // what the clipboard held when the read began
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return seen;
  }
  Status SetLocal(std::string_view t) override {
    std::lock_guard lock(mu);
    pending = std::string(t);
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int reads = 0;
  std::string text = "old";
  std::string pending;
};

TEST(ClipWatcher, ReadOverlappingTheViewersTextDoesNotCount) {
  auto board = std::make_shared<SlowBoard>();
  testing::FakeClock clock;
  Ticks ticks(clock);
  std::mutex mu;
  std::vector<std::string> sent;
  Watcher w(board, clock, 1s, [&](const std::string& t) {
    std::lock_guard lock(mu);
    sent.push_back(t);
  });
  ticks.WaitAsleep();
  {
    std::lock_guard lock(board->mu);
    board->text = "older device text";  // not yet read
    board->hold = true;
  }
  std::thread step([&] { ticks.Step(); });
  {
    std::unique_lock lock(board->mu);
    ASSERT_TRUE(board->cv.wait_for(lock, 10s, [&] { return board->reads == 2; }));
  }
  ASSERT_TRUE(w.SetLocal("viewer text"));
  {
    std::lock_guard lock(board->mu);
    board->text = board->pending;  // what a later read sees
    board->hold = false;
    board->cv.notify_all();
  }
  step.join();
  ticks.Step(2);
  ticks.Open();
  w.Stop();
  EXPECT_TRUE(sent.empty()) << sent.front();
  EXPECT_EQ(w.Last(), "viewer text");
}

}  // namespace
}  // namespace orv::clip
