// The platform-free rules behind the X11 injector: cursor names, text to
// keys, wheel units to clicks, layout and language, the desktop origin.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/input/injector_x11.h"
#include "internal/input/layout.h"
#include "internal/input/shape.h"
#include "internal/input/text.h"
#include "internal/input/wheel.h"
#include "tests/support/posix_env.h"

namespace orv::input {
namespace {

TEST(CursorNames, MapToShapes) {
  struct Case {
    const char* name;
    const char* shape;
  } cases[] = {
      {"left_ptr", "arrow"},           {"default", "arrow"},          {"arrow", "arrow"},
      {"xterm", "text"},               {"text", "text"},              {"IBeam", "text"},
      {"hand1", "hand"},               {"hand2", "hand"},             {"pointer", "hand"},
      {"pointing_hand", "hand"},       {"watch", "busy"},             {"wait", "busy"},
      {"left_ptr_watch", "loading"},   {"progress", "loading"},       {"crosshair", "cross"},
      {"cross", "cross"},              {"tcross", "cross"},           {"sb_h_double_arrow", "resize"},
      {"sb_v_double_arrow", "resize"}, {"fleur", "resize"},           {"ew-resize", "resize"},
      {"nwse-resize", "resize"},       {"col-resize", "resize"},      {"size_all", "resize"},
      {"size_fdiag", "resize"},        {"top_left_corner", "resize"}, {"question_arrow", "help"},
      {"help", "help"},                {"whats_this", "help"},        {"not-allowed", "no"},
      {"crossed_circle", "no"},        {"forbidden", "no"},           {"", "other"},
      {"X_cursor", "other"},           {"grabbing", "other"},         {"left_ptr_watchx", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShapeFromCursorName(c.name), c.shape) << c.name;
}

std::string describe(const std::vector<TextStep>& steps) {
  std::string out;
  for (const TextStep& s : steps) {
    if (!out.empty()) out += ' ';
    switch (s.K) {
      case TextStep::kEnter: out += "ENTER"; break;
      case TextStep::kTab: out += "TAB"; break;
      case TextStep::kChar: out += "U+" + std::to_string(static_cast<unsigned>(s.C)); break;
    }
  }
  return out;
}

TEST(TextSteps, LineBreaksBecomeEnter) {
  struct Case {
    const char* text;
    const char* steps;
  } cases[] = {
      {"", ""},
      {"ab", "U+97 U+98"},
      {"a\r\nb", "U+97 ENTER U+98"},     // CR LF is one break
      {"a\nb", "U+97 ENTER U+98"},
      {"a\r", "U+97"},                   // a trailing CR is dropped
      {"a\r\n", "U+97 ENTER"},
      {"\n\n", "ENTER ENTER"},
      {"a\rb", "U+97 ENTER U+98"},       // a lone CR still breaks the line
      {"a\r\r\nb", "U+97 ENTER ENTER U+98"},
      {"a\tb", "U+97 TAB U+98"},
      {"a\x01\x7f" "b", "U+97 U+98"},    // control characters type nothing
      {"é😀", "U+233 U+128512"},
      {"a\xff" "b", "U+97 U+65533 U+98"},  // broken UTF-8
      {"\xed\xa0\x80", "U+65533 U+65533 U+65533"},  // an encoded surrogate is not a character
      {"\xf0\x9f\x98", "U+65533 U+65533 U+65533"},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(describe(TextSteps(c.text)), c.steps) << c.text;
}

TEST(TextSteps, KeysymsFollowTheX11Rule) {
  EXPECT_EQ(KeysymForChar(U'a'), 0x61u);
  EXPECT_EQ(KeysymForChar(U'~'), 0x7eu);
  EXPECT_EQ(KeysymForChar(U'é'), 0xe9u);
  EXPECT_EQ(KeysymForChar(U'€'), 0x10020acu);
  EXPECT_EQ(KeysymForChar(U'あ'), 0x1003042u);
  EXPECT_EQ(KeysymForChar(U'😀'), 0x101f600u);
}

TEST(WheelAxis, TurnsUnitsIntoNotchesAndKeepsTheRest) {
  WheelAxis w;
  EXPECT_EQ(w.Add(120), 1);
  EXPECT_EQ(w.Add(-120), -1);
  EXPECT_EQ(w.Add(60), 0);
  EXPECT_EQ(w.Add(60), 1);  // two halves make a notch
  EXPECT_EQ(w.remainder(), 0);
  EXPECT_EQ(w.Add(300), 2);
  EXPECT_EQ(w.remainder(), 60);
  EXPECT_EQ(w.Add(-100), 0);  // turning round forgets the other direction's rest
  EXPECT_EQ(w.remainder(), -100);
  EXPECT_EQ(w.Add(-20), -1);
  EXPECT_EQ(w.Add(0), 0);

  WheelAxis smooth;  // a touchpad's small steps still scroll
  int notches = 0;
  for (int i = 0; i < 40; ++i) notches += smooth.Add(7.5);
  EXPECT_EQ(notches, 2);
  EXPECT_EQ(smooth.remainder(), 60);
}

TEST(WheelAxis, BoundsWhatOneEventDoes) {
  WheelAxis w;
  EXPECT_EQ(w.Add(1e300), kMaxWheelClicks);
  EXPECT_EQ(w.remainder(), 0);
  EXPECT_EQ(w.Add(-1e12), -kMaxWheelClicks);
  EXPECT_EQ(w.Add(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(w.Add(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(w.Add(120), 1);
}

TEST(Layout, JapaneseDependsOnTheActiveGroup) {
  EXPECT_TRUE(IsJapaneseLayout("jp", 0, ""));
  EXPECT_TRUE(IsJapaneseLayout("jp(kana)", 0, "Japanese (Kana)"));
  EXPECT_FALSE(IsJapaneseLayout("us", 0, "English (US)"));
  EXPECT_FALSE(IsJapaneseLayout("us,jp", 0, ""));
  EXPECT_TRUE(IsJapaneseLayout("us,jp", 1, ""));
  EXPECT_TRUE(IsJapaneseLayout("jp,us", 5, ""));  // out of range: the first layout
  EXPECT_TRUE(IsJapaneseLayout("", 0, "Japanese"));  // no rules names: the group name decides
  EXPECT_FALSE(IsJapaneseLayout("", 0, ""));
  EXPECT_FALSE(IsJapaneseLayout("jpx", 0, ""));
}

TEST(Layout, LocaleNamesBecomeLanguageTags) {
  EXPECT_EQ(LanguageTagFromLocale("en_US.UTF-8"), "en-US");
  EXPECT_EQ(LanguageTagFromLocale(" ja_JP.eucJP@x "), "ja-JP");
  EXPECT_EQ(LanguageTagFromLocale("de_DE@euro"), "de-DE");
  EXPECT_EQ(LanguageTagFromLocale("fr"), "fr");
  EXPECT_EQ(LanguageTagFromLocale("C"), "");
  EXPECT_EQ(LanguageTagFromLocale("C.UTF-8"), "");
  EXPECT_EQ(LanguageTagFromLocale("POSIX"), "");
  EXPECT_EQ(LanguageTagFromLocale(""), "");
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Layout, PreferredLanguageTakesTheFirstLocaleVariableSet) {
  EnvGuard a("LC_ALL"), m("LC_MESSAGES"), l("LANG");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  EXPECT_EQ(PreferredLanguageTag(), "");
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(PreferredLanguageTag(), "fr-FR");
  setenv("LC_MESSAGES", "de_AT.UTF-8", 1);
  EXPECT_EQ(PreferredLanguageTag(), "de-AT");
  setenv("LC_ALL", "pt_BR", 1);
  EXPECT_EQ(PreferredLanguageTag(), "pt-BR");
  setenv("LC_ALL", "", 1);  // empty counts as not set
  EXPECT_EQ(PreferredLanguageTag(), "de-AT");
}

}  // namespace
}  // namespace orv::input
