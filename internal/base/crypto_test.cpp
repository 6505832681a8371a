#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace orv::crypto {
namespace {

Bytes hex(std::string_view s) { return *HexDecode(s); }

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(HexEncode(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // PBKDF2-HMAC-SHA-256 reference values.
  EXPECT_EQ(HexEncode(Pbkdf2HmacSha256(AsBytes("password"), AsBytes("salt"), 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(HexEncode(Pbkdf2HmacSha256(AsBytes("password"), AsBytes("salt"), 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // RFC 5869 test case 1.
  auto okm = HkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(HexEncode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, Ed25519Rfc8032Vector) {
  auto kp = Ed25519FromSeed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(kp);
  EXPECT_EQ(HexEncode(kp->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  ASSERT_EQ(kp->private_key.size(), 64u);
  EXPECT_TRUE(std::equal(kp->public_key.begin(), kp->public_key.end(), kp->private_key.begin() + 32));
  auto sig = Ed25519Sign(kp->private_key, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(kp->public_key, {}, *sig));
}

TEST(Crypto, Ed25519RejectsTamperingAndBadLengths) {
  auto kp = Ed25519Generate();
  auto sig = *Ed25519Sign(kp.private_key, AsBytes("nonce"));
  EXPECT_TRUE(Ed25519Verify(kp.public_key, AsBytes("nonce"), sig));
  EXPECT_FALSE(Ed25519Verify(kp.public_key, AsBytes("nonce!"), sig));
  sig[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(kp.public_key, AsBytes("nonce"), sig));
  EXPECT_FALSE(Ed25519Verify(Bytes(31, 1), AsBytes("nonce"), sig));
  EXPECT_FALSE(Ed25519Verify(kp.public_key, AsBytes("nonce"), Bytes(63, 0)));
  EXPECT_FALSE(Ed25519FromSeed(Bytes(31, 0)).has_value());
  EXPECT_FALSE(Ed25519Sign(Bytes(40, 0), AsBytes("x")).has_value());
}

TEST(Crypto, EcdhBothSidesAgreeAndBadPointsFail) {
  auto a = EcdhP256::Generate();
  auto b = EcdhP256::Generate();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->public_key().size(), 65u);
  EXPECT_EQ(a->public_key()[0], 0x04);
  auto s1 = a->Derive(b->public_key());
  auto s2 = b->Derive(a->public_key());
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->size(), 32u);

  Bytes off_curve = b->public_key();
  off_curve[64] ^= 1;
  EXPECT_FALSE(a->Derive(off_curve).has_value());
  EXPECT_FALSE(a->Derive(Bytes(33, 2)).has_value());
}

TEST(Crypto, AesGcmRoundTripAndAuthentication) {
  Bytes key = RandomBytes(32), nonce = RandomBytes(12);
  auto sealed = AesGcmSeal(key, nonce, AsBytes("hello"), AsBytes("hdr"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5u + 16u);
  auto opened = AesGcmOpen(key, nonce, *sealed, AsBytes("hdr"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(ToString(*opened), "hello");

  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, AsBytes("other")).has_value());
  Bytes flipped = *sealed;
  flipped[0] ^= 0x80;
  EXPECT_FALSE(AesGcmOpen(key, nonce, flipped, AsBytes("hdr")).has_value());
  EXPECT_FALSE(AesGcmOpen(key, nonce, Bytes(15, 0)).has_value());
  // An empty message still carries a tag.
  auto empty = AesGcmSeal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_TRUE(AesGcmOpen(key, nonce, *empty).has_value());
}

TEST(Crypto, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  for (int i = 0; i < 1000; ++i) EXPECT_LT(RandomUniform(7), 7u);
}

}  // namespace
}  // namespace orv::crypto
