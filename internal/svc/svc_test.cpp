// Service mode's portable half: command lines by the Windows quoting rules and
// the helper supervisor, against a fake console.
#include "internal/svc/svc.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/wait.h"

namespace orv::svc {
namespace {

// The C runtime's reading of a command line (the rules of CommandLineToArgvW
// for the arguments after the program name).
std::vector<std::string> SplitLikeWindows(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i == s.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      size_t slashes = 0;
      while (i < s.size() && s[i] == '\\') slashes++, i++;
      if (i < s.size() && s[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg.push_back('"');
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg.push_back('"');
          i++;
        } else {
          quoted = !quoted;
        }
        i++;
      } else {
        arg.append(slashes, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg.push_back(s[i++]);
      }
    }
    out.push_back(arg);
  }
}

TEST(CommandLine, EveryArgumentComesBackUnchanged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\orv\\", "\"C:\\Program Files\\orv\\\\\""},
      {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},
      {"back\\\\\"quote", "\"back\\\\\\\\\\\"quote\""},
      {"--name=手動 花子", "\"--name=手動 花子\""},
      {"https://x.example/a?b=c&d", "https://x.example/a?b=c&d"},
  };
  for (const auto& [arg, quoted] : cases) {
    EXPECT_EQ(QuoteArg(arg), quoted) << arg;
    EXPECT_EQ(SplitLikeWindows(QuoteArg(arg)), std::vector<std::string>{arg}) << arg;
  }
  std::vector<std::string> all;
  for (const auto& c : cases) all.push_back(c.first);
  EXPECT_EQ(SplitLikeWindows(CommandLine(all)), all);
}

TEST(CommandLine, ServiceAndHelperLines) {
  const std::string exe = "C:\\Program Files\\orv-remote\\orv-remote-host.exe";
  const std::vector<std::string> args = {"--server", "X", "--name", "Y"};
  EXPECT_EQ(ServiceCommandLine(exe, args),
            "\"C:\\Program Files\\orv-remote\\orv-remote-host.exe\" --service --server X --name Y");
  EXPECT_EQ(HelperCommandLine(exe, args),
            "\"C:\\Program Files\\orv-remote\\orv-remote-host.exe\" --server X --name Y --session-helper");
  EXPECT_EQ(HelperCommandLine("a.exe", {}), "a.exe --session-helper");
}

// A console whose session and launches the test sets; it records what
// happened to every helper it started.
class FakeConsole : public Console {
 public:
  struct Record {
    uint32_t session;
    bool alive = true;
    bool terminated = false;
  };

  uint32_t ActiveSession() override {
    std::lock_guard lk(mu);
    return session;
  }

  Result<std::unique_ptr<HelperProcess>> Launch(uint32_t s) override {
    std::lock_guard lk(mu);
    if (fail_launches) return Fail("CreateProcessAsUser: refused");
    records.push_back(std::make_shared<Record>(Record{s}));
    return std::unique_ptr<HelperProcess>(new Helper(records.back(), mu));
  }

  std::mutex mu;
  uint32_t session = 1;
  bool fail_launches = false;
  std::vector<std::shared_ptr<Record>> records;

 private:
  struct Helper : HelperProcess {
    Helper(std::shared_ptr<Record> r, std::mutex& m) : rec(std::move(r)), mu(m) {}
    bool Alive() override {
      std::lock_guard lk(mu);
      return rec->alive && !rec->terminated;
    }
    void Terminate() override {
      std::lock_guard lk(mu);
      rec->terminated = true;
    }
    std::shared_ptr<Record> rec;
    std::mutex& mu;
  };
};

TEST(Supervisor, KeepsOneHelperInTheActiveConsoleSession) {
  FakeConsole console;
  Supervisor sup(console);

  sup.Tick();  // the first helper
  ASSERT_EQ(console.records.size(), 1u);
  EXPECT_EQ(sup.Session(), 1u);
  sup.Tick();  // alive, same session: left alone
  EXPECT_EQ(console.records.size(), 1u);

  console.records[0]->alive = false;  // it died (crash, quit, refused by the lock)
  sup.Tick();
  ASSERT_EQ(console.records.size(), 2u);
  EXPECT_TRUE(console.records[0]->terminated);

  console.session = kNoConsoleSession;  // sessions switching: nothing changes
  sup.Tick();
  EXPECT_EQ(console.records.size(), 2u);
  EXPECT_FALSE(console.records[1]->terminated);

  console.session = 3;  // the console moved: the helper moves with it
  sup.Tick();
  ASSERT_EQ(console.records.size(), 3u);
  EXPECT_TRUE(console.records[1]->terminated);
  EXPECT_EQ(console.records[2]->session, 3u);
  EXPECT_EQ(sup.Session(), 3u);

  sup.Stop();
  EXPECT_TRUE(console.records[2]->terminated);
  EXPECT_FALSE(sup.HasHelper());
}

TEST(Supervisor, AFailedStartIsTriedAgainOnEveryTick) {
  FakeConsole console;
  Supervisor sup(console);
  sup.Tick();
  console.records[0]->alive = false;
  console.fail_launches = true;
  sup.Tick();
  sup.Tick();
  EXPECT_FALSE(sup.HasHelper());
  EXPECT_EQ(sup.Session(), 1u);  // the session it last started one for
  console.fail_launches = false;
  sup.Tick();
  EXPECT_TRUE(sup.HasHelper());
  EXPECT_EQ(console.records.size(), 2u);
}

TEST(Supervise, StartsAtOnceRestartsOnTicksAndEndsTheHelperWhenStopped) {
  FakeConsole console;
  std::jthread loop([&](std::stop_token stop) { Supervise(console, stop, std::chrono::milliseconds(20)); });
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lk(console.mu);
    return console.records.size() == 1;
  }));
  {
    std::lock_guard lk(console.mu);
    console.records[0]->alive = false;
  }
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lk(console.mu);
    return console.records.size() == 2;
  }));
  loop.request_stop();
  loop.join();
  std::lock_guard lk(console.mu);
  EXPECT_TRUE(console.records.back()->terminated);
}

}  // namespace
}  // namespace orv::svc
