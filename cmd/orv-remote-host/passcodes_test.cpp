#include "cmd/orv-remote-host/passcodes.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace orv::agent {
namespace {

using orv::testing::TempDir;

const Bytes kZeroSalt(16, 0);

struct Store {
  TempDir dir;
  std::shared_ptr<config::Shared> cfg;
  std::unique_ptr<Passcodes> pc;

  explicit Store(const std::string& mode, const std::string& fixed = "") {
    auto c = config::Load(dir.path());
    EXPECT_TRUE(c);
    c->PasscodeMode = mode;
    if (!fixed.empty()) {
      EXPECT_TRUE(c->SetFixedPasscode(fixed));
    }
    cfg = std::make_shared<config::Shared>(*c);
    pc = std::make_unique<Passcodes>(cfg, dir.path());
    pc->rotate();
    EXPECT_TRUE(pc->LoadFixed());
  }
  std::string mode() const { return cfg->Snapshot().PasscodeMode; }
};

TEST(Passcodes, KeysByMode) {
  struct Case {
    const char* mode;
    bool withFixed;
    bool wantAuto, wantFixed;
  };
  const Case cases[] = {
      {"auto", true, true, false},   {"auto", false, true, false},   {"fixed", true, false, true},
      {"fixed", false, false, false}, {"both", true, true, true},     {"both", false, true, false},
      {"Auto", true, false, false},   {"", true, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.mode) + (tc.withFixed ? " with fixed" : ""));
    Store s(tc.mode, tc.withFixed ? "secret-pass" : "");
    Keys k = s.pc->keys();
    ASSERT_EQ(k.AutoSalt.size(), 16u);
    ASSERT_EQ(k.FixedSalt.size(), 16u);
    if (tc.wantAuto) {
      EXPECT_EQ(k.AutoKey, config::DerivePasscodeKey(s.pc->current(), k.AutoSalt));
      EXPECT_NE(k.AutoSalt, kZeroSalt);
    } else {
      EXPECT_TRUE(k.AutoKey.empty());
      EXPECT_EQ(k.AutoSalt, kZeroSalt);
    }
    if (tc.wantFixed) {
      EXPECT_EQ(k.FixedKey, config::DerivePasscodeKey("secret-pass", k.FixedSalt));
    } else {
      EXPECT_TRUE(k.FixedKey.empty());
      EXPECT_EQ(k.FixedSalt, kZeroSalt);
    }
  }
}

TEST(Passcodes, RotateDrawsNewPasscodeSaltAndKey) {
  Store s("auto");
  std::string p1 = s.pc->current();
  Keys k1 = s.pc->keys();
  ASSERT_EQ(p1.size(), 6u);
  s.pc->rotate();
  Keys k2 = s.pc->keys();
  EXPECT_NE(k1.AutoSalt, k2.AutoSalt);
  EXPECT_NE(k1.AutoKey, k2.AutoKey);  // even if the six digits repeat
  EXPECT_EQ(k2.AutoKey, config::DerivePasscodeKey(s.pc->current(), k2.AutoSalt));
  // The automatic passcode never reaches the configuration.
  auto c = config::Load(s.dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Serialize().find(s.pc->current() + "\""), std::string::npos);
}

TEST(Passcodes, ModeChangeAppliesToNextKeys) {
  Store s("auto", "secret-pass");
  EXPECT_TRUE(s.pc->keys().FixedKey.empty());
  s.cfg->Update([](config::Config& c) { c.PasscodeMode = "fixed"; });
  Keys k = s.pc->keys();
  EXPECT_FALSE(k.FixedKey.empty());
  EXPECT_TRUE(k.AutoKey.empty());
}

TEST(Passcodes, SetFixedTurnsAutoIntoBothAndSaves) {
  Store s("auto");
  EXPECT_FALSE(s.pc->HasFixed());
  ASSERT_TRUE(s.pc->SetFixed("new-pass"));
  EXPECT_TRUE(s.pc->HasFixed());
  EXPECT_EQ(s.mode(), "both");
  Keys k = s.pc->keys();
  EXPECT_EQ(k.FixedKey, config::DerivePasscodeKey("new-pass", k.FixedSalt));
  EXPECT_FALSE(k.AutoKey.empty());

  auto disk = config::Load(s.dir.path());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->PasscodeMode, "both");
  EXPECT_EQ(*Base64Decode(disk->FixedKey), k.FixedKey);
  EXPECT_EQ(*Base64Decode(disk->FixedSalt), k.FixedSalt);

  // A new store made from the saved record offers the same fixed key.
  auto cfg2 = std::make_shared<config::Shared>(*disk);
  Passcodes again(cfg2, s.dir.path());
  again.rotate();
  ASSERT_TRUE(again.LoadFixed());
  EXPECT_EQ(again.keys().FixedKey, k.FixedKey);
  EXPECT_NE(again.current().size(), 0u);
}

TEST(Passcodes, SetFixedKeepsFixedAndRefusesShort) {
  Store s("fixed", "first-pass");
  Keys before = s.pc->keys();
  ASSERT_TRUE(s.pc->SetFixed("second-pass"));
  EXPECT_EQ(s.mode(), "fixed");
  Keys after = s.pc->keys();
  EXPECT_NE(after.FixedKey, before.FixedKey);
  EXPECT_EQ(after.FixedKey, config::DerivePasscodeKey("second-pass", after.FixedSalt));

  EXPECT_FALSE(s.pc->SetFixed("short"));
  EXPECT_EQ(s.pc->keys().FixedKey, after.FixedKey);
}

TEST(Passcodes, ClearFixed) {
  {
    Store s("fixed", "secret-pass");
    ASSERT_TRUE(s.pc->SetFixed(""));
    EXPECT_EQ(s.mode(), "auto");
    Keys k = s.pc->keys();
    EXPECT_TRUE(k.FixedKey.empty());
    EXPECT_EQ(k.FixedSalt, kZeroSalt);
    EXPECT_FALSE(k.AutoKey.empty());
    auto disk = config::Load(s.dir.path());
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->PasscodeMode, "auto");
    EXPECT_TRUE(disk->FixedKey.empty());
    EXPECT_TRUE(disk->FixedSalt.empty());
  }
  {
    Store s("both", "secret-pass");
    ASSERT_TRUE(s.pc->SetFixed(""));
    EXPECT_EQ(s.mode(), "both");
    Keys k = s.pc->keys();
    EXPECT_TRUE(k.FixedKey.empty());
    EXPECT_FALSE(k.AutoKey.empty());
  }
}

TEST(Passcodes, UnreadableStoredFixedKeyIsNotOffered) {
  TempDir dir;
  auto c = config::Load(dir.path());
  ASSERT_TRUE(c);
  c->PasscodeMode = "fixed";
  c->FixedKey = Base64Encode(Bytes(32, 1));
  c->FixedSalt = "not base64!";
  auto cfg = std::make_shared<config::Shared>(*c);
  Passcodes pc(cfg, dir.path());
  pc.rotate();
  EXPECT_FALSE(pc.LoadFixed());
  EXPECT_TRUE(pc.keys().FixedKey.empty());
  EXPECT_FALSE(pc.HasFixed());
}

}  // namespace
}  // namespace orv::agent
