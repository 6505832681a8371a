// Text forms of binary values: standard base64 with padding (keys, salts,
// signatures), unpadded URL-safe base64, and lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv {

std::string Base64Encode(ByteView data);
// Strict: standard alphabet, padding required, no white space.
Result<Bytes> Base64Decode(std::string_view text);

std::string Base64UrlEncode(ByteView data);  // no padding
Result<Bytes> Base64UrlDecode(std::string_view text);  // padding optional

std::string HexEncode(ByteView data);  // lower case
Result<Bytes> HexDecode(std::string_view text);  // either case

}  // namespace orv
