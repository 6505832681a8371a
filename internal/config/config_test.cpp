#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "tests/support/posix_env.h"
#include "tests/support/private_access.h"

namespace orv::config {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("orv-config-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }
  std::string file(const char* name) const { return path_.string() + "/" + name; }

 private:
  fs::path path_;
};

const std::string kSeed = Base64Encode(Bytes(32, 7));

void WriteAgentJson(const TempDir& dir, const std::string& text) {
  ASSERT_TRUE(files::MakeDirs(dir.str(), 0700));
  ASSERT_TRUE(files::WriteFile(dir.file("agent.json"), text, 0600));
}

[[maybe_unused]] mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Only the owner may read or change it: the mode on POSIX; on Windows an
// access list of SYSTEM, the Administrators and the owner alone.
void ExpectOwnerOnly(const std::string& path, mode_t mode) {
#ifdef _WIN32
  if (!orv::testing::UnderWine()) {
    EXPECT_TRUE(orv::testing::AdmitsOnlyOwnerAndAdmins(path)) << path;
  }
#else
  EXPECT_EQ(ModeOf(path), mode) << path;
#endif
}

Json ReadJson(const std::string& path) {
  auto text = files::ReadFile(path);
  EXPECT_TRUE(text) << path;
  auto j = ParseJson(text.value_or("null"));
  EXPECT_TRUE(j);
  return j.value_or(Json());
}

TEST(ConfigLoad, FirstLoadCreatesFileWithSeedAndDefaults) {
  TempDir dir;
  auto sub = dir.str() + "/a/b";
  auto c = Load(sub);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Path(), sub + "/agent.json");
  ExpectOwnerOnly(sub, 0700);
  ExpectOwnerOnly(c->Path(), 0600);
  EXPECT_EQ(c->PasscodeMode, "auto");
  EXPECT_EQ(c->AutoRotate, "session");
  EXPECT_EQ(c->FPS, 15);
  EXPECT_EQ(c->Scale, 1);
  EXPECT_EQ(c->Quality, 60);
  EXPECT_EQ(c->Kbps, 6000);
  EXPECT_EQ(c->Video, "h264");
  EXPECT_TRUE(c->Audio);
  EXPECT_EQ(c->AudioSource, "system");
  EXPECT_TRUE(c->ShowNoticeBar());
  EXPECT_TRUE(c->AskAllowed());
  auto seed = Base64Decode(c->Seed);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 32u);

  auto again = Load(sub);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Seed, c->Seed);
  EXPECT_EQ(*again, *c);
}

TEST(ConfigLoad, RangeRules) {
  struct Case {
    const char* json;  // members added to a valid file
    int fps, quality, kbps;
    double scale;
    const char* video;
  };
  const Case cases[] = {
      {R"("fps": 0)", 15, 60, 6000, 1, "h264"},
      {R"("fps": -3, "fps_extra": 9)", 15, 60, 6000, 1, "h264"},
      {R"("fps": 30)", 30, 60, 6000, 1, "h264"},
      {R"("scale": 1.5)", 15, 60, 6000, 1, "h264"},
      {R"("scale": 0)", 15, 60, 6000, 1, "h264"},
      {R"("scale": 0.1)", 15, 60, 6000, 0.1, "h264"},
      {R"("quality": 101)", 15, 60, 6000, 1, "h264"},
      {R"("quality": 0)", 15, 60, 6000, 1, "h264"},
      {R"("quality": 100)", 15, 100, 6000, 1, "h264"},
      {R"("quality": 1)", 15, 1, 6000, 1, "h264"},
      {R"("kbps": -5)", 15, 60, 6000, 1, "h264"},
      {R"("kbps": 50000)", 15, 60, 50000, 1, "h264"},
      {R"("kbps": 50001)", 15, 60, 6000, 1, "h264"},
      {R"("kbps": 99999999999, "quality": -99999999999)", 15, 60, 6000, 1, "h264"},
      {R"("video": "")", 15, 60, 6000, 1, "h264"},
      {R"("video": "vp9")", 15, 60, 6000, 1, "vp9"},  // passes through
      {R"("fps": null, "quality": null)", 15, 60, 6000, 1, "h264"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    TempDir dir;
    WriteAgentJson(dir, fmt::format(R"({{"seed": "{}", {}}})", kSeed, tc.json));
    auto c = Load(dir.str());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->FPS, tc.fps);
    EXPECT_EQ(c->Quality, tc.quality);
    EXPECT_EQ(c->Kbps, tc.kbps);
    EXPECT_DOUBLE_EQ(c->Scale, tc.scale);
    EXPECT_EQ(c->Video, tc.video);
  }
}

TEST(ConfigLoad, KeysMatchWithoutLetterCaseAndUnknownKeysAreIgnored) {
  TempDir dir;
  WriteAgentJson(dir, fmt::format(R"({{"SEED": "{}", "Server": "https://h", "FPS": 20, "Passcode_Mode": "both",
      "Notice_Bar": false, "whatever": [1, 2], "Controller_Keys": [{{"LABEL": "pc", "Pub": "k", "ADDED": 5}}]}})",
                                  kSeed));
  auto c = Load(dir.str());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Seed, kSeed);
  EXPECT_EQ(c->Server, "https://h");
  EXPECT_EQ(c->FPS, 20);
  EXPECT_EQ(c->PasscodeMode, "both");
  EXPECT_EQ(c->NoticeBar, false);
  ASSERT_EQ(c->ControllerKeys.size(), 1u);
  EXPECT_EQ(c->ControllerKeys[0], (ControllerKey{"pc", "k", 5}));
}

TEST(ConfigLoad, Failures) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // part of the error text
  };
  const Case cases[] = {
      {"not json", "{", "parse "},
      {"string for integer", fmt::format(R"({{"seed": "{}", "fps": "30"}})", kSeed), "\"fps\""},
      {"number for text", fmt::format(R"({{"seed": "{}", "server": 5}})", kSeed), "\"server\""},
      {"number for boolean", fmt::format(R"({{"seed": "{}", "audio": 1}})", kSeed), "\"audio\""},
      {"fraction for integer", fmt::format(R"({{"seed": "{}", "quality": 50.5}})", kSeed), "\"quality\""},
      {"integer beyond 64 bits", fmt::format(R"({{"seed": "{}", "kbps": 99999999999999999999}})", kSeed),
       "\"kbps\""},
      {"list of strings", fmt::format(R"({{"seed": "{}", "controller_keys": ["x"]}})", kSeed), "controller_keys"},
      {"top-level list", "[]", "parse "},
      {"short seed", R"({"seed": "AAAA"})", "seed must be 32 bytes of standard base64"},
      {"seed not base64", R"({"seed": "!!!!"})", "seed must be 32 bytes of standard base64"},
      {"seed of 33 bytes", fmt::format(R"({{"seed": "{}"}})", Base64Encode(Bytes(33, 1))),
       "seed must be 32 bytes of standard base64"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    WriteAgentJson(dir, tc.text);
    auto c = Load(dir.str());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text().rfind("parse " + dir.file("agent.json") + ": ", 0), 0u) << c.error().text();
    EXPECT_NE(c.error().text().find(tc.want), std::string::npos) << c.error().text();
    // The file is not touched.
    EXPECT_EQ(*files::ReadFile(dir.file("agent.json")), tc.text);
  }
}

TEST(ConfigLoad, ParseErrorsDoNotQuoteTheFile) {
  TempDir dir;
  // A raw line break inside the token's text stops the decoder there.
  WriteAgentJson(dir, fmt::format("{{\"seed\": \"{}\", \"token\": \"tok-SECRET-77\n\"}}", kSeed));
  auto c = Load(dir.str());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("parse error"), std::string::npos) << c.error().text();
  EXPECT_EQ(c.error().text().find("SECRET"), std::string::npos) << c.error().text();
}

TEST(ConfigLoad, UnreadableFileIsAnError) {
  TempDir dir;
  ASSERT_TRUE(files::MakeDirs(dir.file("agent.json"), 0700));  // a directory where the file should be
  EXPECT_FALSE(Load(dir.str()));
}

TEST(ConfigSave, KeysInOrderAndOptionalKeysLeftOut) {
  TempDir dir;
  auto c = Load(dir.str());
  ASSERT_TRUE(c);
  c->Scale = 0.5;
  ASSERT_TRUE(c->Save());
  auto text = *files::ReadFile(c->Path());
  EXPECT_NE(text.back(), '\n');
  auto j = ParseOrderedJson(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "seed", "passcode_mode", "auto_rotate", "fps", "scale",
                                            "quality", "kbps", "video", "audio", "audio_source"}));
  EXPECT_EQ(text.substr(0, 16), "{\n  \"server\": \"\"");
  EXPECT_EQ((*j)["scale"], 0.5);

  c->Server = "https://s";
  c->ServerKey = "sk";
  c->ID = "123456789";
  c->Token = "t";
  c->Name = "pc";
  c->FixedSalt = "fs";
  c->FixedKey = "fk";
  c->AutoRotate = "";
  c->SetNoticeBar(false);
  c->SetAllowAsk(true);
  c->ControllerKeys = {{"a", "p1", 0}, {"b", "p2", 42}};
  c->EulaAccepted = "1:abc";
  ASSERT_TRUE(c->Save());
  j = ParseOrderedJson(*files::ReadFile(c->Path()));
  keys.clear();
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "server_key", "id", "token", "name", "seed", "passcode_mode",
                                            "fixed_salt", "fixed_key", "fps", "scale", "quality", "kbps", "video",
                                            "audio", "audio_source", "notice_bar", "allow_ask", "controller_keys",
                                            "eula_accepted"}));
  EXPECT_EQ(DumpCompact((*j)["controller_keys"]),
            R"([{"label":"a","pub":"p1"},{"label":"b","pub":"p2","added":42}])");
  ExpectOwnerOnly(c->Path(), 0600);
  EXPECT_FALSE(fs::exists(c->Path() + ".tmp"));

  auto back = Load(dir.str());
  ASSERT_TRUE(back);
  // An empty rotation is left out of the file and so loads as the default.
  EXPECT_EQ(back->AutoRotate, "session");
  c->AutoRotate = "session";
  EXPECT_EQ(*back, *c);
}

TEST(ConfigSave, IntegralScaleIsWrittenWithoutFraction) {
  TempDir dir;
  auto c = Load(dir.str());
  ASSERT_TRUE(c);
  EXPECT_NE(files::ReadFile(c->Path())->find("\"scale\": 1,"), std::string::npos);
}

TEST(ConfigSave, NoticeBarFalseRoundTripsAndAbsentMeansTrue) {
  TempDir dir;
  auto c = Load(dir.str());
  ASSERT_TRUE(c);
  c->SetNoticeBar(false);
  ASSERT_TRUE(c->Save());
  auto back = Load(dir.str());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->ShowNoticeBar());
  ASSERT_TRUE(back->Save());
  EXPECT_EQ(ReadJson(c->Path())["notice_bar"], false);

  Json j = ReadJson(c->Path());
  j.erase("notice_bar");
  ASSERT_TRUE(files::WriteFile(c->Path(), DumpIndented(j), 0600));
  back = Load(dir.str());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ShowNoticeBar());
  EXPECT_FALSE(back->NoticeBar.has_value());
}

TEST(ConfigSave, FailedRenameKeepsPreviousFile) {
  TempDir dir;
  auto c = Load(dir.str());
  ASSERT_TRUE(c);
  std::string before = *files::ReadFile(c->Path());
  // A directory in place of the temporary file makes the write fail.
  ASSERT_TRUE(files::MakeDirs(c->Path() + ".tmp", 0700));
  c->Name = "changed";
  EXPECT_FALSE(c->Save());
  EXPECT_EQ(*files::ReadFile(c->Path()), before);
}

TEST(ConfigKeys, PrivateAndPublicKeyFromSeed) {
  // RFC 8032 test 1.
  auto seed = *HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  TempDir dir;
  WriteAgentJson(dir, fmt::format(R"({{"seed": "{}"}})", Base64Encode(seed)));
  auto c = Load(dir.str());
  ASSERT_TRUE(c);
  auto priv = c->PrivateKey();
  ASSERT_TRUE(priv);
  ASSERT_EQ(priv->size(), 64u);
  EXPECT_EQ(HexEncode(*priv),
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto pub = c->PublicKeyB64();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_EQ(*Base64Decode(*pub), *HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));

  Config bad;
  bad.Seed = "AAAA";
  EXPECT_FALSE(bad.PrivateKey());
  EXPECT_FALSE(bad.PublicKeyB64());
}

TEST(ConfigFixedPasscode, LengthIsCountedInBytes) {
  TempDir dir;
  auto c = Load(dir.str());
  ASSERT_TRUE(c);
  std::string before = *files::ReadFile(c->Path());

  auto st = c->SetFixedPasscode("abcde");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "fixed passcode must be at least 6 characters");
  EXPECT_TRUE(c->FixedKey.empty());
  EXPECT_TRUE(c->FixedSalt.empty());
  EXPECT_EQ(*files::ReadFile(c->Path()), before);

  ASSERT_TRUE(c->SetFixedPasscode("あい"));  // two 3-byte characters
  auto salt = Base64Decode(c->FixedSalt);
  auto key = Base64Decode(c->FixedKey);
  ASSERT_TRUE(salt && key);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(*key, DerivePasscodeKey("あい", *salt));
  auto back = Load(dir.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FixedKey, c->FixedKey);
  EXPECT_EQ(back->FixedSalt, c->FixedSalt);

  std::string first_salt = c->FixedSalt;
  ASSERT_TRUE(c->SetFixedPasscode("あい"));
  EXPECT_NE(c->FixedSalt, first_salt);
}

TEST(ConfigDefaultDir, ProgramDataFirstThenHome) {
  const char* old_pd = std::getenv("ProgramData");
  std::string saved_pd = old_pd ? old_pd : "";
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";

  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(DefaultDir(), "/pd/orv-remote");
  ::setenv("ProgramData", "", 1);
  ::setenv("HOME", "/home/u", 1);
#ifdef _WIN32
  EXPECT_EQ(DefaultDir(), "C:\\ProgramData\\orv-remote");
#else
  EXPECT_EQ(DefaultDir(), "/home/u/.config/orv-remote");
#endif

  if (old_pd) ::setenv("ProgramData", saved_pd.c_str(), 1); else ::unsetenv("ProgramData");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

TEST(ConfigShared, ConcurrentUpdatesAreAllSaved) {
  TempDir dir;
  auto c = Load(dir.str());
  ASSERT_TRUE(c);
  Shared shared(*c);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(shared.UpdateAndSave([&](Config& cfg) {
          cfg.ControllerKeys.push_back({fmt::format("{}-{}", t, i), "p", 1});
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.Snapshot().ControllerKeys.size(), 100u);
  auto back = Load(dir.str());
  ASSERT_TRUE(back);
  // The last save carries every change: saves run in the order of changes.
  EXPECT_EQ(back->ControllerKeys.size(), 100u);
  EXPECT_FALSE(fs::exists(c->Path() + ".tmp"));
}

TEST(ConfigShared, RefusedChangeLeavesRecordAndFile) {
  TempDir dir;
  auto c = Load(dir.str());
  ASSERT_TRUE(c);
  Shared shared(*c);
  std::string before = *files::ReadFile(c->Path());
  auto st = shared.TryUpdateAndSave([](Config& cfg) -> Status {
    cfg.Name = "half-done";
    return Fail("refused");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(shared.Read([](const Config& cfg) { return cfg.Name; }), "");
  EXPECT_EQ(*files::ReadFile(c->Path()), before);
}

}  // namespace
}  // namespace orv::config
