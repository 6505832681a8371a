#include "internal/update/update.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/update/fake_fetcher.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// The cases below name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orv::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServer = "https://control.test";
constexpr const char* kCheckUrl = "https://control.test/api/v1/update?platform=linux&version=0.3.16";
constexpr const char* kDownloadUrl = "https://dl.control.test/orv-remote-host";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// What the server publishes, before signing.
struct Offer {
  std::string version = "0.3.17";
  std::string platform = "linux";  // the platform the signature is made for
  std::string program = "NEW PROGRAM";
  std::string sha256;              // empty: the program's digest in lower case
  std::string url = kDownloadUrl;
  bool sign_with_other_key = false;
  std::string sig;                 // set: used as it is
};

class UpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    exe = dir.file("orv-remote-host");
    WriteAll(exe, "OLD PROGRAM");
    ::chmod(exe.c_str(), 0755);
    fs::create_directories(tmp());
    opts.Server = std::string(kServer) + "/";
    opts.Platform = "linux";
    opts.Version = "0.3.16";
    opts.ServerKey = Base64Encode(key.public_key);
    opts.Executable = exe;
    opts.TempDir = tmp();
    opts.fetcher = &fetcher;
    opts.clock = &clock;
    opts.AfterApply = [this] { applied++; };
  }

  std::string tmp() const { return dir.file("tmp"); }
  // The check address follows the running version.
  std::string CheckUrl() const { return std::string(kServer) + "/api/v1/update?platform=linux&version=" + opts.Version; }

  // Publishes `o`: the check answers with its signed manifest and the
  // download address with `download` (default: the program itself).
  void Publish(const Offer& o, std::optional<FakeFetcher::Reply> download = std::nullopt) {
    std::string digest = o.sha256.empty() ? HexEncode(crypto::Sha256(AsBytes(o.program))) : o.sha256;
    std::string lower = digest;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string message = o.platform + "|" + o.version + "|" + lower;
    const auto& signer = o.sign_with_other_key ? other : key;
    std::string sig = o.sig.empty() ? Base64Encode(*crypto::Ed25519Sign(signer.private_key, AsBytes(message))) : o.sig;
    Json m = {{"update", true}, {"version", o.version}, {"url", o.url},
              {"sha256", digest}, {"notes", "fixes"}, {"sig", sig}};
    fetcher.Set(CheckUrl(), {200, m.dump()});
    fetcher.Set(o.url, download.value_or(FakeFetcher::Reply{200, o.program}));
  }

  bool Downloaded() const {
    for (const auto& u : fetcher.Requested())
      if (u.find("/api/v1/update?") == std::string::npos) return true;
    return false;
  }

  // The installed program is as it was and nothing is left behind.
  void ExpectUntouched() {
    EXPECT_EQ(ReadAll(exe), "OLD PROGRAM");
    EXPECT_EQ(applied, 0);
    EXPECT_TRUE(fs::is_empty(tmp())) << "a download was left in the temporary directory";
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "orv-remote-host" || name == "tmp") << "left behind: " << name;
    }
  }

  testing::TempDir dir;
  std::string exe;
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair other = crypto::Ed25519Generate();
  FakeFetcher fetcher;
  testing::FakeClock clock;
  Options opts;
  int applied = 0;
};

TEST(VersionTest, OnlyStrictlyNewerDottedNumbersCount) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"0.3.17", "0.3.16", true},   {"0.3.10", "0.3.9", true},    {"0.3.16.1", "0.3.16", true},
      {"1.0", "0.99.99", true},     {"0.3.16", "0.3.16", false},  {"0.3.16.0", "0.3.16", false},
      {"0.3.15", "0.3.16", false},  {"0.3.9", "0.3.10", false},   {"0.3.x", "0.3.16", false},
      {"", "0.3.16", false},        {"0.3.17-beta", "0.3.16", false}, {"0..3", "0.1", false},
      {"0.3.17", "dev", false},     {"+1.0", "0.1", false},       {"99999999999999999999", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

TEST(ManifestTest, DecodesKnownKeysAndRefusesWrongTypes) {
  auto m = ParseManifest(R"({"update":true,"version":"0.3.17","url":"https://x/y","sha256":"AB","sig":"c2ln",
                             "notes":"n","extra":{"a":[1,2]}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->Update);
  EXPECT_EQ(m->Version, "0.3.17");
  EXPECT_EQ(m->URL, "https://x/y");
  EXPECT_EQ(m->SHA256, "AB");
  EXPECT_EQ(m->Sig, "c2ln");

  auto empty = ParseManifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Update);

  for (const char* bad : {"", "[]", "{\"update\":\"yes\"}", "{\"version\":3}", "{\"update\":true",
                          "{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
                          "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}"}) {
    EXPECT_FALSE(ParseManifest(bad)) << bad;
  }
}

// Every way a round can fail leaves the installed program as it was and no
// download behind.
TEST_F(UpdateTest, RefusedRoundsLeaveTheProgramUntouched) {
  struct Case {
    const char* name;
    std::function<void(UpdateTest&)> setup;
    const char* error;  // a part of the error text
    bool downloads;     // whether the round got as far as downloading
  } cases[] = {
      {"signed by another key", [](UpdateTest& t) { t.Publish(Offer{.sign_with_other_key = true}); },
       "検証に失敗したので破棄します: サーバー署名が一致しません", true},
      {"signed for another platform", [](UpdateTest& t) { t.Publish(Offer{.platform = "windows"}); },
       "サーバー署名が一致しません", true},
      {"signature not 64 bytes", [](UpdateTest& t) { t.Publish(Offer{.sig = Base64Encode(Bytes(63, 1))}); },
       "署名の形式が不正です", true},
      {"signature not base64", [](UpdateTest& t) { t.Publish(Offer{.sig = "!!!!"}); }, "署名の形式が不正です", true},
      {"digest of another file",
       [](UpdateTest& t) { t.Publish(Offer{.sha256 = HexEncode(crypto::Sha256(AsBytes("OTHER")))}); },
       "SHA-256 が一致しません (got ", true},
      {"no pinned key",
       [](UpdateTest& t) {
         t.Publish(Offer{});
         t.opts.ServerKey = "";
       },
       "サーバー公開鍵がピン留めされていません", true},
      {"plain http", [](UpdateTest& t) { t.Publish(Offer{.url = "http://dl.control.test/orv-remote-host"}); },
       "配布 URL は https のみ受け付けます", false},
      {"file address", [](UpdateTest& t) { t.Publish(Offer{.url = "file:///etc/passwd"}); },
       "配布 URL は https のみ受け付けます", false},
      {"older version", [](UpdateTest& t) { t.Publish(Offer{.version = "0.3.15"}); }, "not newer than 0.3.16", false},
      {"same version (an old manifest replayed)", [](UpdateTest& t) { t.Publish(Offer{.version = "0.3.16"}); },
       "not newer than 0.3.16", false},
      {"unparsable version", [](UpdateTest& t) { t.Publish(Offer{.version = "0.3.17-rc1"}); }, "not newer", false},
      {"download over the limit",
       [](UpdateTest& t) {
         t.opts.MaxDownload = 4096;
         t.Publish(Offer{.program = std::string(4097, 'x')});
       },
       "配布物が大きすぎます", true},
      {"download cut off",
       [](UpdateTest& t) {
         t.Publish(Offer{}, FakeFetcher::Reply{200, "NEW PRO", "transfer closed with 4 bytes remaining"});
       },
       "transfer closed with 4 bytes remaining", true},
      {"download refused", [](UpdateTest& t) { t.Publish(Offer{}, FakeFetcher::Reply{404, "not here"}); },
       "download: HTTP 404", true},
      {"check answered with a server error", [](UpdateTest& t) { t.fetcher.Set(kCheckUrl, {500, "oops"}); },
       "update: HTTP 500", false},
      {"check unreachable", [](UpdateTest&) {}, "connection refused", false},
      {"manifest not JSON", [](UpdateTest& t) { t.fetcher.Set(kCheckUrl, {200, "<html>"}); }, "update: manifest",
       false},
      {"manifest over 1 MiB",
       [](UpdateTest& t) { t.fetcher.Set(kCheckUrl, {200, "{\"notes\":\"" + std::string(kMaxManifest, 'n') + "\"}"}); },
       "larger than 1 MiB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetcher.Reset();
    opts = Options();
    SetUp();
    c.setup(*this);
    auto st = Once({}, opts);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    EXPECT_EQ(Downloaded(), c.downloads);
    ExpectUntouched();
  }
}

TEST_F(UpdateTest, AppliedUpdateReplacesTheProgramKeepsABackupAndLeavesAMarker) {
  testing::LogCapture logs;
  Publish(Offer{.program = "NEW PROGRAM"});
  ASSERT_TRUE(Once({}, opts));
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(ReadAll(exe), "NEW PROGRAM");
  EXPECT_EQ(ReadAll(exe + ".old"), "OLD PROGRAM");
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_TRUE(logs.Has("update: 0.3.16 -> 0.3.17 が公開されています"));
  EXPECT_TRUE(logs.Has("update: 検証 OK。0.3.17 を適用します"));
  EXPECT_TRUE(logs.Has("update: 0.3.17 を適用しました。再起動します"));

  // The next start reads the marker once: as the new version it reports the
  // update, as any other version the failed start.
  EXPECT_EQ(TakePendingMarker(exe, "0.3.17"), "update: now running 0.3.17 (updated from 0.3.16)");
  EXPECT_EQ(TakePendingMarker(exe, "0.3.17"), std::nullopt);
  ASSERT_TRUE(WritePendingMarker(exe, "0.3.16", "0.3.17"));
  EXPECT_EQ(TakePendingMarker(exe, "0.3.16"), "update: the update to 0.3.17 did not start; running 0.3.16");

  // A second update replaces the backup with the program it replaces.
  opts.Version = "0.3.17";
  Publish(Offer{.version = "0.3.18", .program = "NEWER PROGRAM"});
  ASSERT_TRUE(Once({}, opts));
  EXPECT_EQ(ReadAll(exe), "NEWER PROGRAM");
  EXPECT_EQ(ReadAll(exe + ".old"), "NEW PROGRAM");
}

TEST_F(UpdateTest, AcceptedEdgesOfTheChecks) {
  struct Case {
    const char* name;
    Offer offer;
    uint64_t max;
  } cases[] = {
      {"digest in upper case", Offer{.sha256 = [] {
                                        std::string d = HexEncode(crypto::Sha256(AsBytes("NEW PROGRAM")));
                                        for (char& c : d) c = static_cast<char>(std::toupper(c));
                                        return d;
                                      }()},
       kMaxDownload},
      {"download of exactly the limit", Offer{.program = std::string(4096, 'y')}, 4096},
      {"scheme in upper case", Offer{.url = "HTTPS://dl.control.test/orv-remote-host"}, kMaxDownload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetcher.Reset();
    opts = Options();
    applied = 0;
    SetUp();
    opts.MaxDownload = c.max;
    Publish(c.offer);
    auto st = Once({}, opts);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(ReadAll(exe), c.offer.program);
  }
}

TEST_F(UpdateTest, NothingOfferedOrViewersConnectedMeansNoDownload) {
  for (const char* body : {"{}", "{\"update\":false,\"version\":\"9.9.9\",\"url\":\"https://x/y\"}"}) {
    fetcher.Reset();
    fetcher.Set(kCheckUrl, {200, body});
    ASSERT_TRUE(Once({}, opts)) << body;
    EXPECT_FALSE(Downloaded()) << body;
  }
  testing::LogCapture logs;
  Publish(Offer{});
  bool busy = true;
  opts.Busy = [&] { return busy; };
  ASSERT_TRUE(Once({}, opts));
  EXPECT_TRUE(logs.Has("update: セッション中なので次回に見送ります"));
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
  // The next round, after the viewer left, applies it.
  busy = false;
  ASSERT_TRUE(Once({}, opts));
  EXPECT_EQ(ReadAll(exe), "NEW PROGRAM");
}

TEST_F(UpdateTest, LoopWaitsFirstThenEveryIntervalAndLogsFailures) {
  // Without a server address the loop returns at once and asks nothing.
  Options none = opts;
  none.Server = "";
  update::Run({}, none);
  EXPECT_TRUE(fetcher.Requested().empty());
  EXPECT_TRUE(clock.sleeps().empty());

  testing::LogCapture logs;
  fetcher.Set(kCheckUrl, {503, ""});
  std::stop_source stop;
  clock.OnSleep([&](std::chrono::milliseconds) {
    if (clock.sleeps().size() >= 3) stop.request_stop();
  });
  opts.Interval = 0ms;
  update::Run(stop.get_token(), opts);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{kFirstDelay, kDefaultInterval, kDefaultInterval}));
  EXPECT_EQ(fetcher.Requested().size(), 2u);
  EXPECT_EQ(logs.Count("update: update: HTTP 503"), 2);
}

TEST_F(UpdateTest, FailedReplacementLeavesTheProgramAsItWas) {
  // The new file is missing: nothing is staged, nothing renamed.
  auto st = replaceExecutable(dir.file("missing"), exe);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadAll(exe), "OLD PROGRAM");
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace orv::update
