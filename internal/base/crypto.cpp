#include "internal/base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orv::crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

[[noreturn]] void die(const char* what) {
  // Only reached when OpenSSL cannot do what never fails on a working system.
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

}  // namespace

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) die("RAND_bytes");
  return out;
}

uint64_t RandomUniform(uint64_t n) {
  if (n <= 1) return 0;
  // Reject the top partial range so every value is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) die("RAND_bytes");
    if (v < limit) return v % n;
  }
}

Bytes Sha256(ByteView data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  if (!EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr)) die("sha256");
  return out;
}

Result<Bytes> Sha256File(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return Failf("open {}: {}", path, std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) die("sha256");
  std::vector<uint8_t> buf(1 << 16);
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && !EVP_DigestUpdate(ctx.get(), buf.data(), n)) die("sha256");
    if (n < buf.size()) break;
  }
  if (std::ferror(f.get())) return Failf("read {}: {}", path, std::strerror(errno));
  Bytes out(SHA256_DIGEST_LENGTH);
  if (!EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr)) die("sha256");
  return out;
}

Bytes HmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
            data.size(), out.data(), &len))
    die("hmac");
  out.resize(len);
  return out;
}

Bytes Pbkdf2HmacSha256(ByteView password, ByteView salt, int iterations, size_t key_len) {
  Bytes out(key_len);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key_len), out.data()) != 1)
    die("pbkdf2");
  return out;
}

Result<Bytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t len) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0)
    return Fail("hkdf: setup failed");
  Bytes out(len);
  size_t out_len = len;
  if (EVP_PKEY_derive(ctx.get(), out.data(), &out_len) <= 0 || out_len != len) return Fail("hkdf: derive failed");
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return Failf("ed25519: seed must be 32 bytes, got {}", seed.size());
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Fail("ed25519: bad seed");
  Bytes pub(kEd25519PublicKeySize);
  size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1) return Fail("ed25519: no public key");
  Ed25519KeyPair kp;
  kp.private_key.assign(seed.begin(), seed.end());
  kp.private_key.insert(kp.private_key.end(), pub.begin(), pub.end());
  kp.public_key = std::move(pub);
  return kp;
}

Ed25519KeyPair Ed25519Generate() {
  auto kp = Ed25519FromSeed(RandomBytes(kEd25519SeedSize));
  if (!kp) die("ed25519 keygen");
  return *kp;
}

Result<Bytes> Ed25519Sign(ByteView private_key, ByteView message) {
  if (private_key.size() != kEd25519PrivateKeySize && private_key.size() != kEd25519SeedSize)
    return Failf("ed25519: bad private key length {}", private_key.size());
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), kEd25519SeedSize));
  if (!key) return Fail("ed25519: bad private key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Fail("ed25519: sign init failed");
  Bytes sig(kEd25519SignatureSize);
  size_t sig_len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &sig_len, message.data(), message.size()) != 1)
    return Fail("ed25519: sign failed");
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

struct EcdhP256::Impl {
  Pkey key;
};

EcdhP256::EcdhP256(std::unique_ptr<Impl> impl, Bytes pub) : impl_(std::move(impl)), public_(std::move(pub)) {}
EcdhP256::EcdhP256(EcdhP256&&) noexcept = default;
EcdhP256& EcdhP256::operator=(EcdhP256&&) noexcept = default;
EcdhP256::~EcdhP256() = default;

Result<EcdhP256> EcdhP256::Generate() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Fail("ecdh: key generation failed");
  // Uncompressed form: 0x04 || X || Y.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
    return Fail("ecdh: point format");
  Bytes pub(65);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len) != 1 ||
      len != 65)
    return Fail("ecdh: public key export failed");
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return EcdhP256(std::move(impl), std::move(pub));
}

Result<Bytes> EcdhP256::Derive(ByteView peer_public) const {
  if (peer_public.size() != 65 || peer_public[0] != 0x04) return Fail("ecdh: peer key must be an uncompressed P-256 point");
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1) return Fail("ecdh: context");
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peer_public.data()),
                                        peer_public.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw)
    return Fail("ecdh: peer key is not a valid P-256 point");
  Pkey peer(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Fail("ecdh: peer key is not a valid P-256 point");

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return Fail("ecdh: derive setup failed");
  size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) return Fail("ecdh: derive failed");
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return Fail("ecdh: derive failed");
  secret.resize(len);
  return secret;
}

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (key.size() != 32) return Fail("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kAesGcmNonceSize) return Fail("aes-gcm: nonce must be 12 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return Fail("aes-gcm: init failed");
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return Fail("aes-gcm: aad failed");
  Bytes out(plaintext.size() + kAesGcmTagSize);
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return Fail("aes-gcm: encrypt failed");
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return Fail("aes-gcm: final failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, out.data() + total) != 1)
    return Fail("aes-gcm: tag failed");
  out.resize(total + kAesGcmTagSize);
  return out;
}

Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (key.size() != 32) return Fail("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kAesGcmNonceSize) return Fail("aes-gcm: nonce must be 12 bytes");
  if (sealed.size() < kAesGcmTagSize) return Fail("aes-gcm: message too short");
  const size_t ct_len = sealed.size() - kAesGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return Fail("aes-gcm: init failed");
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return Fail("aes-gcm: aad failed");
  Bytes out(ct_len);
  int total = 0;
  if (ct_len > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(ct_len)) != 1)
      return Fail("aes-gcm: decrypt failed");
    total = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize,
                          const_cast<uint8_t*>(sealed.data() + ct_len)) != 1)
    return Fail("aes-gcm: tag failed");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1)
    return Fail("aes-gcm: message authentication failed");
  out.resize(total + len);
  return out;
}

}  // namespace orv::crypto
