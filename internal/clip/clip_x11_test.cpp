// The X11 clipboard against a real client, xclip, on a private Xvfb: each
// side reads what the other put on CLIPBOARD, small and large (incremental)
// texts, Latin-1 clients, non-text contents and owners that go away.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/clip/clip.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

namespace orv::clip {
namespace {

using namespace std::chrono_literals;

bool HaveXclip() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

// 2 MiB of one-, two-, three- and four-byte characters: over what fits in
// one request, so both sides move it incrementally.
std::string LargeText() {
  const std::string pieces[] = {"plain ascii ", "caf\xC3\xA9 ", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ",
                                "\xF0\x9F\x98\x80\n"};
  std::string s;
  for (size_t i = 0; s.size() < 2 * kMaxText; ++i) s += pieces[i % 4];
  return s;
}

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<testing::Xvfb>(320, 200);
    ORV_REQUIRE(xvfb_->ok(), "Xvfb is not installed");
    ORV_REQUIRE(HaveXclip(), "xclip is not installed");
    board_ = NewSystemClipboard();
  }
  void TearDown() override {
    board_.reset();
    xvfb_.reset();
  }

  int Xclip(const std::string& args) {
    return testing::RunWithDisplay(xvfb_->display(), "xclip -selection clipboard " + args);
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What xclip reads from CLIPBOARD as `target`; nullopt when it fails.
  std::optional<std::string> XclipRead(const std::string& target) {
    const std::string out = dir_.file("out");
    if (Xclip(fmt::format("-o -t {} > {} 2>/dev/null", target, out)) != 0) return std::nullopt;
    return Slurp(out);
  }
  // xclip takes CLIPBOARD with `content` as `target` and serves it from the
  // background until another client takes it (or, with `requests`, after
  // serving that many).
  void XclipSet(const std::string& content, const std::string& target = "UTF8_STRING", int requests = 0) {
    ASSERT_EQ(Xclip(fmt::format("-i -t {} -l {} {} >/dev/null 2>&1", target, requests, File("in", content))), 0);
  }
  // Waits until Get returns `want`.
  bool AgentReads(const std::string& want) {
    return testing::WaitUntil([&] {
      auto r = board_->Get();
      return r && *r == want;
    });
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  testing::TempDir dir_;
  std::shared_ptr<Clipboard> board_;
};

TEST_F(X11Clipboard, XclipReadsWhatTheAgentSet) {
  const std::string texts[] = {"hello", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E caf\xC3\xA9 \xF0\x9F\x98\x80",
                               LargeText()};
  for (const auto& t : texts) {
    ASSERT_TRUE(board_->SetLocal(t));
    for (const char* target : {"UTF8_STRING", "TEXT"}) {
      auto got = XclipRead(target);
      ASSERT_TRUE(got) << target << ", " << t.size() << " bytes";
      EXPECT_TRUE(*got == t) << target << ": got " << got->size() << " bytes of " << t.size();
    }
    EXPECT_TRUE(board_->Get().value_or("?") == t) << "the agent's own text, " << t.size() << " bytes";
  }
  // Latin-1 clients get what Latin-1 can say; the rest becomes '?'.
  ASSERT_TRUE(board_->SetLocal("caf\xC3\xA9 \xE6\x97\xA5"));
  EXPECT_EQ(XclipRead("STRING"), "caf\xE9 ?");
  auto targets = XclipRead("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"})
    EXPECT_NE(targets->find(t), std::string::npos) << t << " missing from " << *targets;
  EXPECT_FALSE(XclipRead("image/png")) << "served a target it does not have";
}

TEST_F(X11Clipboard, AgentReadsWhatXclipSet) {
  struct Case {
    std::string content;
    std::string target;
    std::string want;
  } cases[] = {
      {"from xclip", "UTF8_STRING", "from xclip"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "UTF8_STRING", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"caf\xE9", "STRING", "caf\xC3\xA9"},  // a Latin-1 owner
      {LargeText(), "UTF8_STRING", LargeText()},
  };
  for (const auto& c : cases) {
    XclipSet(c.content, c.target);
    EXPECT_TRUE(AgentReads(c.want)) << c.target << ", " << c.content.size() << " bytes";
  }
  // The sync's reader refuses the large one; the clipboard itself reads it.
  EXPECT_EQ(ReadText(*board_), "");
}

TEST_F(X11Clipboard, NonTextContentIsNoText) {
  XclipSet("first");
  ASSERT_TRUE(AgentReads("first"));
  XclipSet(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png");
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = board_->Get();
    return !r && r.error().text() == "clipboard: no text";
  }));
  EXPECT_EQ(ReadText(*board_), "");
}

TEST_F(X11Clipboard, OwnersComeAndGo) {
  // Another client taking CLIPBOARD ends the agent's ownership.
  ASSERT_TRUE(board_->SetLocal("the agent's"));
  ASSERT_EQ(XclipRead("UTF8_STRING"), "the agent's");
  XclipSet("xclip's");
  EXPECT_TRUE(AgentReads("xclip's"));

  // An owner that leaves leaves nothing behind.
  XclipSet("served once", "UTF8_STRING", 1);
  ASSERT_TRUE(AgentReads("served once"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = board_->Get();
    return !r && r.error().text() == "clipboard: empty (no owner)";
  }));

  // The agent taking it back, then going: its clipboard ends with it.
  ASSERT_TRUE(board_->SetLocal("again the agent's"));
  ASSERT_EQ(XclipRead("UTF8_STRING"), "again the agent's");
  board_.reset();
  EXPECT_TRUE(testing::WaitUntil([&] { return !XclipRead("UTF8_STRING"); }));
}

TEST_F(X11Clipboard, WithoutADisplayCallsFailAndRecover) {
  board_.reset();
  const std::string display = xvfb_->display();
  xvfb_.reset();  // the server goes; DISPLAY points nowhere
  setenv("DISPLAY", display.c_str(), 1);
  auto board = NewSystemClipboard();
  EXPECT_FALSE(board->Get());
  EXPECT_FALSE(board->SetLocal("x"));
  // A server again: the next call opens a new connection.
  xvfb_ = std::make_unique<testing::Xvfb>(320, 200);
  ASSERT_TRUE(xvfb_->ok());
  ASSERT_TRUE(board->SetLocal("back"));
  EXPECT_EQ(XclipRead("UTF8_STRING"), "back");
}

}  // namespace
}  // namespace orv::clip
