// The passcode key derivation shared by the fixed passcode in agent.json, the
// agent's passcode store and the viewer's side of authentication, and the
// record of keys a session challenges viewers with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"

namespace orv::config {

// PBKDF2-HMAC-SHA-256 parameters. The iteration count is also announced to
// viewers in the authentication challenge and must stay the same number.
inline constexpr int kPasscodeIterations = 100000;
inline constexpr size_t kPasscodeSaltSize = 16;
inline constexpr size_t kPasscodeKeySize = 32;
// The shortest fixed passcode, in UTF-8 bytes.
inline constexpr size_t kMinFixedPasscodeBytes = 6;

// The 32-byte key of a passcode (its UTF-8 bytes, unchanged) and a salt.
Bytes DerivePasscodeKey(std::string_view passcode, ByteView salt);

// A new automatic passcode: six decimal digits, uniform over 000000-999999.
std::string NewAutoPasscode();

// The keys and salts a session challenges a viewer with. Both salts are always
// 16 bytes: 16 zero bytes when their key is not offered.
struct Keys {
  Bytes AutoKey;
  Bytes AutoSalt;
  Bytes FixedKey;
  Bytes FixedSalt;
};

}  // namespace orv::config
