#include "internal/session/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace orv::session {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  AuthLimiter::Clock::time_point t = AuthLimiter::Clock::time_point{} + 1000h;
  AuthLimiter::NowFn fn() {
    return [this] { return t; };
  }
};

TEST(AuthLimiter, FiveFailuresLockForTenMinutesAndCountDown) {
  FakeClock clock;
  AuthLimiter lim(clock.fn());
  EXPECT_EQ(lim.Fail(), 4);
  EXPECT_EQ(lim.Fail(), 3);
  EXPECT_EQ(lim.Fail(), 2);
  EXPECT_EQ(lim.Fail(), 1);
  EXPECT_FALSE(lim.Locked().first);
  EXPECT_EQ(lim.Fail(), 0);
  auto [locked, left] = lim.Locked();
  EXPECT_TRUE(locked);
  EXPECT_EQ(RetrySeconds(left), 600);
  clock.t += 1500ms;
  EXPECT_EQ(RetrySeconds(lim.Locked().second), 598);  // truncated toward zero
  clock.t += 600s;
  EXPECT_FALSE(lim.Locked().first);
  // The count restarted at zero with the lock-out.
  EXPECT_EQ(lim.Fail(), 4);
}

TEST(AuthLimiter, SuccessResetsTheCount) {
  AuthLimiter lim;
  for (int i = 0; i < 4; ++i) lim.Fail();
  lim.Success();
  for (int i = 0; i < 4; ++i) EXPECT_GT(lim.Fail(), 0);
  EXPECT_FALSE(lim.Locked().first);
}

TEST(AuthLimiter, DecideRefusesEvenACorrectProofWhileLocked) {
  FakeClock clock;
  AuthLimiter lim(clock.fn());
  std::vector<int> remaining;
  for (int i = 0; i < 4; ++i) {
    auto v = lim.Decide(false);
    ASSERT_EQ(v.kind, AuthLimiter::Verdict::Kind::Failed);
    remaining.push_back(v.remaining);
  }
  EXPECT_EQ(remaining, (std::vector<int>{4, 3, 2, 1}));
  auto fifth = lim.Decide(false);
  EXPECT_EQ(fifth.kind, AuthLimiter::Verdict::Kind::Locked);
  EXPECT_EQ(fifth.retry_sec, 600);
  clock.t += 1s;
  auto correct = lim.Decide(true);
  EXPECT_EQ(correct.kind, AuthLimiter::Verdict::Kind::Locked);
  EXPECT_EQ(correct.retry_sec, 599);
  clock.t += 600s;
  EXPECT_EQ(lim.Decide(true).kind, AuthLimiter::Verdict::Kind::Admit);
}

TEST(AuthLimiter, ParallelGuessersGetNoMoreThanFiveTries) {
  AuthLimiter lim;
  constexpr int kThreads = 64;
  std::atomic<int> failed{0}, locked{0}, started_lockout{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto v = lim.Decide(false);
      if (v.kind == AuthLimiter::Verdict::Kind::Failed) ++failed;
      if (v.kind == AuthLimiter::Verdict::Kind::Locked) ++locked;
      if (v.kind == AuthLimiter::Verdict::Kind::Locked && v.retry_sec == 600) ++started_lockout;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 4);
  EXPECT_EQ(locked.load(), kThreads - 4);
  EXPECT_GE(started_lockout.load(), 1);
  // A viewer who knows the code is still kept out until the time has passed.
  EXPECT_EQ(lim.Decide(true).kind, AuthLimiter::Verdict::Kind::Locked);
}

TEST(Auth, CheckMAC) {
  Bytes key = crypto::RandomBytes(32);
  Bytes msg = ToBytes("binding");
  std::string good = Base64Encode(crypto::HmacSha256(key, msg));
  EXPECT_TRUE(checkMAC(key, msg, good));
  EXPECT_FALSE(checkMAC(key, ToBytes("other"), good));
  EXPECT_FALSE(checkMAC(crypto::RandomBytes(32), msg, good));
  EXPECT_FALSE(checkMAC(key, msg, good.substr(0, 20)));           // undecodable
  EXPECT_FALSE(checkMAC(key, msg, Base64Encode(Bytes(16, 0))));   // wrong length
  EXPECT_FALSE(checkMAC(key, msg, ""));
}

TEST(Auth, CheckControllerFirstMatchDecides) {
  auto kp = crypto::Ed25519Generate();
  auto other = crypto::Ed25519Generate();
  Bytes binding = ToBytes("nonce+fp+fp");
  std::string sig = Base64Encode(*crypto::Ed25519Sign(kp.private_key, binding));
  std::string badsig = Base64Encode(*crypto::Ed25519Sign(other.private_key, binding));
  std::string key = Base64Encode(kp.public_key);

  std::vector<Controller> list{{"short", Bytes(31, 1)}, {"other", other.public_key}, {"laptop", kp.public_key}};
  EXPECT_EQ(checkController(list, key, sig, binding), "laptop");
  EXPECT_EQ(checkController(list, key, badsig, binding), std::nullopt);
  EXPECT_EQ(checkController(list, key, sig, ToBytes("stale nonce")), std::nullopt);
  EXPECT_EQ(checkController({}, key, sig, binding), std::nullopt);
  EXPECT_EQ(checkController(list, "!!", sig, binding), std::nullopt);
  EXPECT_EQ(checkController(list, Base64Encode(Bytes(32, 9)), sig, binding), std::nullopt);

  // A bad signature on the first matching entry is not retried on a later one.
  std::vector<Controller> dup{{"first", kp.public_key}, {"second", kp.public_key}};
  EXPECT_EQ(checkController(dup, key, badsig, binding), std::nullopt);
  std::vector<Controller> unnamed{{"", kp.public_key}};
  EXPECT_EQ(checkController(unnamed, key, sig, binding), "コントローラー");
}

TEST(Auth, Fingerprint) {
  EXPECT_EQ(fingerprint("v=0\r\na=fingerprint:sha-256 ab:cd:ef\r\n"), "ABCDEF");
  EXPECT_EQ(fingerprint("v=0\r\na=fingerprint:sha-1 ab:cd\r\n"), "");
  EXPECT_EQ(fingerprint("a=fingerprint:sha-256 01:aF\r\na=fingerprint:sha-256 FF\r\n"), "01AF");
  EXPECT_EQ(fingerprint("x a=fingerprint:sha-256 ab\r\n"), "");  // must start a line
  EXPECT_EQ(fingerprint(""), "");
  struct Case {
    const char* sdp;
    const char* want;
  } cases[] = {
      {"v=0\na=fingerprint:sha-256 0a:0B\n", "0A0B"},                   // bare LF lines
      {"a=fingerprint:sha-256 ab:cd trailing words\r\n", "ABCD"},       // the run ends the value
      {"a=fingerprint:sha-256 zz\r\na=fingerprint:sha-256 12\r\n", "12"},  // no digit: next line
      {"a=fingerprint:sha-256 ::\r\na=fingerprint:sha-256 12\r\n", ""},    // colons alone match
      {"a=fingerprint:SHA-256 ab\r\n", ""},                            // the hash name is lower case
      {"a=fingerprint:sha-256  ab\r\n", ""},                           // exactly one space
      {"a=fingerprint:sha-256 ", ""},
      {"\na=fingerprint:sha-256 9f", "9F"},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint(c.sdp), c.want) << c.sdp;
}

// An attribute line of hundreds of kilobytes (the viewer writes the offer) is
// read in one pass, without recursion per character.
TEST(Auth, FingerprintOfAVeryLongLine) {
  std::string value;
  for (int i = 0; i < 170000; ++i) value += "ab:";
  value += "cd";
  std::string sdp = "v=0\r\na=fingerprint:sha-256 " + value + "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  ASSERT_GT(sdp.size(), 500000u);
  std::string got = fingerprint(sdp);
  EXPECT_EQ(got.size(), 170000u * 2 + 2);
  EXPECT_TRUE(got.starts_with("ABAB"));
  EXPECT_TRUE(got.ends_with("ABCD"));

  std::string noise = "v=0\r\na=x-junk:" + std::string(600000, 'q') + "\r\na=fingerprint:sha-256 01\r\n";
  EXPECT_EQ(fingerprint(noise), "01");
}

TEST(Auth, BindingIsPlainConcatenation) {
  Bytes nonce{1, 2, 3};
  Bytes b = BindingText(nonce, "VIEW", "HOST");
  EXPECT_EQ(b, (Bytes{1, 2, 3, 'V', 'I', 'E', 'W', 'H', 'O', 'S', 'T'}));
  EXPECT_EQ(BindingText(nonce, "", "HOST").size(), 7u);
}

TEST(CtrlMsg, DecodeRules) {
  auto m = DecodeCtrlMsg(R"({"T":"quality","FPS":30,"scale":0.5,"unknown":[1],"kbps":null,"vinfo":{"os":"Linux"},"on":false})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->T, "quality");
  EXPECT_EQ(m->FPS, 30);
  EXPECT_DOUBLE_EQ(m->Scale, 0.5);
  EXPECT_EQ(m->Kbps, 0);
  ASSERT_TRUE(m->VInfo.has_value());
  EXPECT_EQ(m->VInfo->OS, "Linux");
  EXPECT_EQ(m->On, false);
  EXPECT_FALSE(DecodeCtrlMsg(R"({"t":"auth","a":5})").has_value());
  EXPECT_FALSE(DecodeCtrlMsg(R"({"t":"quality","fps":1.5})").has_value());
  EXPECT_FALSE(DecodeCtrlMsg(R"(["t"])").has_value());
  EXPECT_FALSE(DecodeCtrlMsg("{").has_value());
  EXPECT_EQ(DecodeCtrlMsg(R"({"t":"still","w":-100})")->W, -100);
}

}  // namespace
}  // namespace orv::session
