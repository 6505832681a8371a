#include "internal/config/passcode.h"

#include <fmt/core.h>

#include "internal/base/crypto.h"

namespace orv::config {

Bytes DerivePasscodeKey(std::string_view passcode, ByteView salt) {
  return crypto::Pbkdf2HmacSha256(AsBytes(passcode), salt, kPasscodeIterations, kPasscodeKeySize);
}

std::string NewAutoPasscode() {
  return fmt::format("{:06d}", crypto::RandomUniform(1000000));
}

}  // namespace orv::config
