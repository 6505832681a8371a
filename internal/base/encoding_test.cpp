#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Encoding, Base64StandardAndUrl) {
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.raw)), c.std);
    EXPECT_EQ(Base64UrlEncode(AsBytes(c.raw)), c.url);
    auto d = Base64Decode(c.std);
    ASSERT_TRUE(d) << c.std;
    EXPECT_EQ(ToString(*d), c.raw);
    auto u = Base64UrlDecode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(ToString(*u), c.raw);
  }
}

TEST(Encoding, Base64RejectsMalformed) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "-_-_", "Zh==", "Zm9v\n"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(Base64UrlDecode("+/+/").has_value());
  EXPECT_FALSE(Base64UrlDecode("Z").has_value());
}

TEST(Encoding, Hex) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), b);
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

}  // namespace
}  // namespace orv
