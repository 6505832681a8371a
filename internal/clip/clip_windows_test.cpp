// The Windows clipboard through the system (Wine's, on its own display).
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/clip/clip.h"

namespace orv::clip {
namespace {

TEST(WinClipboard, TextRoundTripsWithEveryKindOfCharacter) {
  auto c = NewSystemClipboard();
  for (const std::string& text : {std::string("plain"), std::string("日本語のテキスト\r\nline two"),
                                 std::string("emoji \xF0\x9F\x98\x80 and \xC3\xA9"), std::string(300000, 'x')}) {
    ASSERT_TRUE(c->SetLocal(text)) << text.substr(0, 20);
    auto got = c->Get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, text);
  }
}

TEST(WinClipboard, NoTextAndTooLongReadAsNothing) {
  auto c = NewSystemClipboard();
  ASSERT_TRUE(::OpenClipboard(nullptr));
  ::EmptyClipboard();
  ::CloseClipboard();
  EXPECT_FALSE(c->Get());
  EXPECT_EQ(ReadText(*c), "");
  // Over the limit: put there, never read back.
  ASSERT_TRUE(c->SetLocal(std::string(kMaxText + 1, 'y')));
  EXPECT_FALSE(c->Get());
  EXPECT_EQ(ReadText(*c), "");
}

}  // namespace
}  // namespace orv::clip
