/*
 * Checks HKDF-SHA256 and HMAC-SHA256 against published vectors, then checks the project's
 * conveniences against those primitives. Extract and expand are tested apart and as the single
 * call hkdf_sha256, and derive_key is compared with that call under an empty salt. Expansion fills
 * the buffer it is handed, so the buffer's size is the requested length, and a request that is too
 * long comes back as an error value.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "qor/crypto/kdf.hpp"
#include "qor/testkit/bytes.hpp"
#include "qor/testkit/hex.hpp"

using namespace qor_crypto::kdf;
using qor_testkit::as_bytes;
using qor_testkit::from_hex;
using qor_testkit::to_hex;

namespace {

// The end is exclusive and the counter is an int, so range(0xb0, 0x100) can run up to and include
// 0xff, giving 80 bytes.
std::vector<std::uint8_t> range(int from, int to) {
  std::vector<std::uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

}  // namespace

// The three SHA-256 cases of RFC 5869, appendix A.
TEST(Hkdf, MatchesRfc5869Sha256Cases) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    std::string prk, okm;
  };
  // Neither length is a multiple of the 32-byte hash: 42 is one block plus 10 bytes and 82 is two
  // blocks plus 18, so each case also covers a cut last block. The third case has an empty salt
  // and an empty info.
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk.bytes()), c.prk);
    std::vector<std::uint8_t> okm(c.length);
    ASSERT_TRUE(hkdf_expand(prk.bytes(), c.info, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
    std::vector<std::uint8_t> whole(c.length);
    // The single call must agree with extract followed by expand, so callers may use either form.
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, whole));
    EXPECT_EQ(whole, okm);
  }
}

TEST(Hkdf, NoSaltEqualsThirtyTwoZeroBytesAndOutputIsCapped) {
  auto ikm = from_hex("0b0b0b0b");
  std::vector<std::uint8_t> zeros(32, 0);
  // HMAC pads a short key with zeros to its 64-byte block, so an empty salt and 32 zero bytes
  // become the same key.
  EXPECT_EQ(hkdf_extract({}, ikm), hkdf_extract(zeros, ikm));

  auto prk = hkdf_extract({}, ikm);
  // HKDF numbers its blocks with one byte starting at 1, so it can give at most 255 blocks of 32
  // bytes, which is 8160. Exactly that many must work and one more must fail.
  std::vector<std::uint8_t> most(kMaxOutput), too_many(kMaxOutput + 1, 0x77);
  EXPECT_TRUE(hkdf_expand(prk.bytes(), {}, most));
  auto r = hkdf_expand(prk.bytes(), {}, too_many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "output_too_long");
  EXPECT_EQ(r.error().message(), "a key derivation cannot give 8161 bytes (at most 8160)");
}

TEST(Hkdf, DeriveKeyIsExpandUnderAnAsciiInfo) {
  auto ikm = range(0, 32);
  std::vector<std::uint8_t> expected(32);
  ASSERT_TRUE(hkdf_sha256({}, ikm, as_bytes("qor1/hkdf/device-ed25519"), expected));
  EXPECT_EQ(to_hex(derive_key(ikm, "qor1/hkdf/device-ed25519").bytes()), to_hex(expected));
  // The same input key under another info must give another key; this keeps the Ed25519 and X25519
  // keys apart.
  EXPECT_NE(derive_key(ikm, "qor1/hkdf/device-x25519"),
            derive_key(ikm, "qor1/hkdf/device-ed25519"));
}

TEST(Hmac, PartsAreHashedAsOneStringAndLongKeysWork) {
  // RFC 4231 test case 2 and 6 (a 131-byte key, longer than the block).
  EXPECT_EQ(
      to_hex(hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya want "), as_bytes("for nothing?")})
                 .bytes()),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::vector<std::uint8_t> long_key(131, 0xaa);
  EXPECT_EQ(to_hex(hmac_sha256(long_key, {as_bytes("Test Using Larger Than Block-Size Key - "
                                                   "Hash Key First")})
                       .bytes()),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty part adds nothing and part borders leave no trace: "ab", "" and "c" authenticate as
  // "abc". Callers who need the borders to count must encode them in the parts.
  EXPECT_EQ(hmac_sha256(long_key, {as_bytes("ab"), {}, as_bytes("c")}),
            hmac_sha256(long_key, {as_bytes("abc")}));
}
