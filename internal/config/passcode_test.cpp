#include "internal/config/passcode.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/encoding.h"

namespace orv::config {
namespace {

TEST(PasscodeKey, MatchesPbkdf2HmacSha256With100000Iterations) {
  // Reference values from an independent PBKDF2-HMAC-SHA-256 implementation.
  Bytes salt(16);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(HexEncode(DerivePasscodeKey("123456", salt)),
            "3e3d2422f00f2cc1d1bad045819bfb8360117d59c588035c4294f3403ac097a5");
  // UTF-8 bytes are used as they are.
  EXPECT_EQ(HexEncode(DerivePasscodeKey("パスコード", AsBytes("0123456789abcdef"))),
            "c465152d69f5b5dc022ca01267daac2361b9af725bbe562c449fb83d893a201c");
}

TEST(AutoPasscode, SixDigitsSpreadOverTheRange) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string p = NewAutoPasscode();
    ASSERT_EQ(p.size(), 6u) << p;
    for (char ch : p) ASSERT_TRUE(ch >= '0' && ch <= '9') << p;
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace orv::config
