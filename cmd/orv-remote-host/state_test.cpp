#include "cmd/orv-remote-host/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <regex>
#include <thread>
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/version.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace orv::agent {
namespace {

using orv::testing::TempDir;

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(State, Rfc3339WithOffsetOrZ) {
  const std::time_t t = 1700000000;  // 2023-11-14T22:13:20Z
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(rfc3339Local(t), "2023-11-14T22:13:20Z");
  }
  {
    ScopedTz tz("JST-9");
    EXPECT_EQ(rfc3339Local(t), "2023-11-15T07:13:20+09:00");
  }
  {
    ScopedTz tz("NST+3:30");
    EXPECT_EQ(rfc3339Local(t), "2023-11-14T18:43:20-03:30");
  }
}

TEST(State, FileFormatAndMode) {
  TempDir dir;
  auto c = config::Load(dir.path());
  ASSERT_TRUE(c);
  c->ID = "123456789";
  c->Name = "pc-1";
  c->Server = "https://s";
  c->PasscodeMode = "both";
  auto cfg = std::make_shared<config::Shared>(*c);
  Passcodes pc(cfg, dir.path());
  pc.rotate();
  StateFile state(dir.path());
  writeState(state, *cfg, pc);

  std::string path = dir.file("state.json");
  auto text = files::ReadFile(path);
  ASSERT_TRUE(text);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::regex want(
      "\\{\n"
      "  \"auto_passcode\": \"" + pc.current() + "\",\n"
      "  \"id\": \"123456789\",\n"
      "  \"name\": \"pc-1\",\n"
      "  \"passcode_mode\": \"both\",\n"
      "  \"server\": \"https://s\",\n"
      "  \"updated_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\"\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(*text, want)) << *text;

  // Rewritten, not appended.
  pc.rotate();
  writeState(state, *cfg, pc);
  auto j = ParseJson(*files::ReadFile(path));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["auto_passcode"], pc.current());
}

TEST(State, RacingWritesNeverLeaveAPartFileAndTheNewestWins) {
  TempDir dir;
  auto c = config::Load(dir.path());
  ASSERT_TRUE(c);
  c->Name = std::string(4000, 'n');  // a longer file is torn more easily
  auto cfg = std::make_shared<config::Shared>(*c);
  Passcodes pc(cfg, dir.path());
  pc.rotate();
  const std::string path = dir.file("state.json");
  StateFile state(dir.path());
  writeState(state, *cfg, pc);

  // Writers with different lengths of name race on one file: the start-up,
  // a rotation after a session and one through the control API at once.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::string badText;
  std::thread reader([&] {
    while (!stop) {
      auto text = files::ReadFile(path);
      if (!text || !ParseJson(*text)) {
        if (bad++ == 0) badText = text.value_or("(unreadable)");
      }
    }
  });
  std::vector<std::thread> writers;
  // Every write is flushed to the disk, so each one is slow and few suffice to overlap.
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        if (w == 0) cfg->Update([i](config::Config& c) { c.Name = std::string(1000 + (i % 7) * 500, 'n'); });
        if (w == 1) pc.rotate();
        writeState(state, *cfg, pc);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << badText.substr(0, 200);
  auto last = ParseJson(*files::ReadFile(path));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["auto_passcode"], pc.current());
  EXPECT_EQ((*last)["name"], cfg->Snapshot().Name);
}

TEST(State, WriteFailureIsIgnored) {
  TempDir dir;
  auto c = config::Load(dir.path());
  ASSERT_TRUE(c);
  auto cfg = std::make_shared<config::Shared>(*c);
  Passcodes pc(cfg, dir.path());
  pc.rotate();
  StateFile state(dir.file("missing/dir"));
  writeState(state, *cfg, pc);  // must not crash or throw
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing/dir/state.json")));
}

TEST(State, Banner) {
  config::Config c;
  c.ID = "123456789";
  c.Name = "pc-1";
  c.Server = "https://s";
  const std::string rule(50, '=');
  struct Case {
    const char* mode;
    const char* line;
  };
  const Case cases[] = {
      {"both", "  Passcode  : 042042 (auto, rotates per session) + fixed\n"},
      {"fixed", "  Passcode  : (fixed)\n"},
      {"auto", "  Passcode  : 042042 (auto, rotates per session)\n"},
      {"odd", "  Passcode  : 042042 (auto, rotates per session)\n"},
  };
  for (const auto& tc : cases) {
    c.PasscodeMode = tc.mode;
    EXPECT_EQ(BannerText(c, "042042"), rule + "\n" +
                                           fmt::format("  orv-remote agent {} ( {} )\n", kVersion, kPlatform) +
                                           "  Device ID : 123 456 789\n"
                                           "  Name      : pc-1\n" +
                                           tc.line +
                                           "  Server    : https://s\n"
                                           "  Config    : \n" +
                                           rule + "\n");
  }
  c.ID = "12345";
  EXPECT_NE(BannerText(c, "1").find("  Device ID : 123 45\n"), std::string::npos);
  c.ID = "1234567890AB";
  EXPECT_NE(BannerText(c, "1").find("  Device ID : 123 456 789\n"), std::string::npos);
}

}  // namespace
}  // namespace orv::agent
