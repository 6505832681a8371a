#include "internal/encoder/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace orv::encoder {
namespace {

using ::testing::HasSubstr;

// Fresh selection state and a captured log for each test.
class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSelectionForTest();
    SetHardwareForTest({});
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::SetSinkForTest({});
    SetHardwareForTest({});
    ResetSelectionForTest();
  }
  // Number of logged lines that end with exactly this text.
  int Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      if (l.size() >= text.size() + 1 && l.compare(l.size() - text.size() - 1, text.size(), text) == 0) ++n;
    }
    return n;
  }
  size_t LineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A stand-in hardware encoder that only records its size.
class FakeHardware : public Encoder {
 public:
  FakeHardware(int w, int h) : size_{w & ~1, h & ~1} {}
  bool AcceptsBGRA() const override { return true; }
  void Close() override {}
  Result<Encoded> Encode(ByteView, ByteView, ByteView, int) override { return Encoded{}; }
  Result<Encoded> EncodeBGRA(ByteView, int, int) override { return Encoded{}; }
  void ForceKeyFrame() override {}
  std::string Name() const override { return "mf/Fake GPU"; }
  void SetBitrate(int) override {}
  void SetFPS(float) override {}
  Dim Size() const override { return size_; }

 private:
  Dim size_;
};

TEST_F(SelectionTest, SetPreferenceNormalisesAndRejects) {
  struct Case {
    std::string in, want, warning;
  };
  const Case cases[] = {
      {" HW ", "hw", ""},
      {"\tSw\n", "sw", ""},
      {"Auto", "auto", ""},
      {"", "auto", ""},
      {"   ", "auto", ""},
      {"gpu", "auto", "encoder: 不明な指定 \"gpu\" を無視して auto を使う"},
      {" GPU ", "auto", "encoder: 不明な指定 \"gpu\" を無視して auto を使う"},
      {"a\"b\\c\x01", "auto", "encoder: 不明な指定 \"a\\\"b\\\\c\\x01\" を無視して auto を使う"},
      {"ハード", "auto", "encoder: 不明な指定 \"ハード\" を無視して auto を使う"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    SetPreference("sw");  // something other than the expected result
    if (c.want == "sw") SetPreference("hw");
    const size_t before = LineCount();
    SetPreference(c.in);
    EXPECT_EQ(preference(), c.want);
    EXPECT_EQ(PreferenceName(CurrentPreference()), c.want);
    if (c.warning.empty()) {
      EXPECT_EQ(LineCount(), before);
    } else {
      EXPECT_EQ(LineCount(), before + 1);
      EXPECT_GE(Logged(c.warning), 1);
    }
  }
  // The warning is written on every call, not once per process.
  const int n = Logged("encoder: 不明な指定 \"gpu\" を無視して auto を使う");
  SetPreference("gpu");
  EXPECT_EQ(Logged("encoder: 不明な指定 \"gpu\" を無視して auto を使う"), n + 1);
}

TEST_F(SelectionTest, AutoFallsBackToOpenH264AndNotesOnce) {
  EXPECT_EQ(Selected(), "");
  for (int i = 0; i < 2; ++i) {
    auto enc = New(1367, 769, 1000000, 30);
    ASSERT_TRUE(enc.has_value()) << enc.error().text();
    EXPECT_EQ((*enc)->Name(), "openh264");
    EXPECT_EQ((*enc)->Size(), (Dim{1366, 768}));
    EXPECT_FALSE((*enc)->AcceptsBGRA());
    EXPECT_EQ(Selected(), "openh264");
  }
  EXPECT_EQ(Logged("encoder: hardware H.264 が使えないので openh264 を使う (mf: hardware encoder unavailable on this platform)"), 1);
  EXPECT_EQ(Logged("encoder: openh264 を使用"), 1);
}

TEST_F(SelectionTest, ExplicitPreferenceOverridesTheProcessWideOne) {
  int calls = 0;
  SetHardwareForTest([&calls](int w, int h, int, float) -> Result<std::unique_ptr<Encoder>> {
    ++calls;
    return std::unique_ptr<Encoder>(std::make_unique<FakeHardware>(w, h));
  });
  SetPreference(Preference::Hardware);
  auto enc = New(320, 240, 500000, 15, Preference::Software);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ((*enc)->Name(), "openh264");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(CurrentPreference(), Preference::Hardware);
}

TEST_F(SelectionTest, HwPreferenceFailsWithoutHardwareAndNeverUsesOpenH264) {
  SetPreference("hw");
  auto enc = New(640, 480, 1000000, 30);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().text(), "hardware encoder unavailable: mf: hardware encoder unavailable on this platform");
  EXPECT_EQ(Selected(), "");
  EXPECT_EQ(Logged("encoder: openh264 を使用"), 0);
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(SelectionTest, HardwareIsPreferredUnlessSw) {
  int calls = 0;
  SetHardwareForTest([&calls](int w, int h, int, float) -> Result<std::unique_ptr<Encoder>> {
    ++calls;
    return std::unique_ptr<Encoder>(std::make_unique<FakeHardware>(w, h));
  });
  for (const char* pref : {"auto", "hw"}) {
    SetPreference(pref);
    auto enc = New(1921, 1081, 4000000, 30);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ((*enc)->Name(), "mf/Fake GPU");
    EXPECT_EQ((*enc)->Size(), (Dim{1920, 1080}));
    EXPECT_EQ(Selected(), "mf/Fake GPU");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Logged("encoder: hardware H.264 を使用 (mf/Fake GPU)"), 1);

  SetPreference("sw");
  auto enc = New(320, 240, 500000, 15);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ((*enc)->Name(), "openh264");
  EXPECT_EQ(Selected(), "openh264");
  EXPECT_EQ(calls, 2) << "sw must not try the hardware encoder";
  EXPECT_EQ(Logged("encoder: openh264 を使用"), 1);
}

TEST_F(SelectionTest, EachDistinctHardwareErrorIsNotedOnce) {
  int calls = 0;
  SetHardwareForTest([&calls](int, int, int, float) -> Result<std::unique_ptr<Encoder>> {
    ++calls;
    return Fail(calls <= 2 ? "mf: no H.264 encoder MFT found" : "mf: MFStartup failed (-2)");
  });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(New(64, 64, 300000, 10).has_value());
  EXPECT_EQ(Logged("encoder: hardware H.264 が使えないので openh264 を使う (mf: no H.264 encoder MFT found)"), 1);
  EXPECT_EQ(Logged("encoder: hardware H.264 が使えないので openh264 を使う (mf: MFStartup failed (-2))"), 1);
  EXPECT_EQ(Logged("encoder: openh264 を使用"), 1);
}

TEST_F(SelectionTest, SoftwareFailureIsReturnedAndKeepsSelection) {
  ASSERT_TRUE(New(64, 64, 300000, 10).has_value());
  auto bad = New(1, 480, 300000, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), HasSubstr("openh264: "));
  EXPECT_EQ(Selected(), "openh264");
}

TEST_F(SelectionTest, NoteOnceWritesTextUnchanged) {
  noteOnce("encoder: 100% {braces} kept");
  noteOnce("encoder: 100% {braces} kept");
  EXPECT_EQ(Logged("encoder: 100% {braces} kept"), 1);
  EXPECT_EQ(LineCount(), 1u);
}

}  // namespace
}  // namespace orv::encoder
