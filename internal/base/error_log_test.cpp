#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace orv {
namespace {

inline const ErrorKind kSpecial{"special thing happened"};

TEST(Error, WrappingKeepsKindAndStatus) {
  Error base = Error(kSpecial);
  Error wrapped = base.wrap("enroll").wrap("start");
  EXPECT_EQ(wrapped.text(), "start: enroll: special thing happened");
  EXPECT_TRUE(Is(wrapped, kSpecial));
  EXPECT_FALSE(Is(Error("special thing happened"), kSpecial));

  Error refused = Errorf("bad handshake").with_status(401).wrap("dial");
  EXPECT_EQ(refused.http_status(), 401);
  EXPECT_EQ(refused.text(), "dial: bad handshake");
  // A "401" inside the text alone is not a status.
  EXPECT_FALSE(Error("dial tcp 10.0.0.1:4010: refused").http_status().has_value());

  Result<int> r = Fail("boom");
  EXPECT_EQ(Wrap(r, "ctx").error().text(), "ctx: boom");
  EXPECT_EQ(*Wrap(Result<int>(3), "ctx"), 3);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { log::SetSinkForTest({}); }
  std::vector<std::string> lines;
};

TEST_F(LogTest, PrefixSessionAndOnce) {
  log::Infof("hello {}", 42);
  log::Sessionf("abc", "closed: {}", "bye");
  log::Oncef("encoder: {}", "openh264");
  log::Oncef("encoder: {}", "openh264");
  log::Oncef("encoder: {}", "other");
  ASSERT_EQ(lines.size(), 4u);
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_search(l, prefix)) << l;
    EXPECT_EQ(l.back(), '\n');
  }
  EXPECT_EQ(lines[0].substr(20), "hello 42\n");
  EXPECT_EQ(lines[1].substr(20), "[abc] closed: bye\n");
  EXPECT_EQ(lines[3].substr(20), "encoder: other\n");
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(log::Fatalf("--server is required on first run"), ::testing::ExitedWithCode(1),
              "--server is required on first run");
}

}  // namespace
}  // namespace orv
