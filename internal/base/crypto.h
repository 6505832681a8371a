// Every cryptographic primitive the agent uses, over OpenSSL 3.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::crypto {

// The system's cryptographic random source.
Bytes RandomBytes(size_t n);
// Uniform integer in [0, n), n > 0, without modulo bias.
uint64_t RandomUniform(uint64_t n);

Bytes Sha256(ByteView data);
// The digest of a whole file, read in pieces.
Result<Bytes> Sha256File(const std::string& path);
Bytes HmacSha256(ByteView key, ByteView data);
Bytes Pbkdf2HmacSha256(ByteView password, ByteView salt, int iterations, size_t key_len);
// RFC 5869 extract-and-expand.
Result<Bytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t len);

// Compares in time that depends on the lengths only.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Ed25519 (RFC 8032). A private key is the 32-byte seed followed by the
// 32-byte public key.
constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519PrivateKeySize = 64;
constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  Bytes private_key;  // 64 bytes
  Bytes public_key;   // 32 bytes
};
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed);
Ed25519KeyPair Ed25519Generate();
// Accepts a 64-byte private key or a 32-byte seed.
Result<Bytes> Ed25519Sign(ByteView private_key, ByteView message);
// False for a malformed key or signature as well as a wrong one.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// ECDH on P-256 with uncompressed points (65 bytes, 0x04 || X || Y).
class EcdhP256 {
 public:
  static Result<EcdhP256> Generate();
  EcdhP256(EcdhP256&&) noexcept;
  EcdhP256& operator=(EcdhP256&&) noexcept;
  ~EcdhP256();

  const Bytes& public_key() const { return public_; }
  // The shared secret (the X coordinate, 32 bytes); fails for a point not on the curve.
  Result<Bytes> Derive(ByteView peer_public) const;

 private:
  struct Impl;
  explicit EcdhP256(std::unique_ptr<Impl> impl, Bytes pub);
  std::unique_ptr<Impl> impl_;
  Bytes public_;
};

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
constexpr size_t kAesGcmNonceSize = 12;
constexpr size_t kAesGcmTagSize = 16;
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

}  // namespace orv::crypto
