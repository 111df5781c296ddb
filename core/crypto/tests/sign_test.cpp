/*
 * Checks signing from the bottom up: the raw Ed25519 primitive against published vectors, then the
 * labelled message that is really signed, then the key classes built on both. A signature is made
 * over prefix, label, zero byte and payload, so one made for a purpose must not verify under
 * another or over the bare payload. The later tests feed the public key malformed keys and
 * signatures, which must give false rather than an error or a crash, and check that its text form
 * has one accepted spelling per key.
 */
#include <gtest/gtest.h>

#include "qor/crypto/ed25519.hpp"
#include "qor/crypto/ids.hpp"
#include "qor/crypto/sign.hpp"
#include "qor/testkit/bytes.hpp"
#include "qor/testkit/hex.hpp"

using namespace qor_crypto;
using qor_crypto::sign::Purpose;
using qor_testkit::as_bytes;
using qor_testkit::from_hex;
using qor_testkit::from_hex_array;
using qor_testkit::to_hex;

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc), through the raw
// primitive.
TEST(Ed25519, MatchesRfc8032Vectors) {
  struct Vector {
    std::string_view seed, public_key, message, signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6643"
       "1e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& v : vectors) {
    auto pair = ed25519::from_seed(from_hex_array<32>(v.seed));
    EXPECT_EQ(to_hex(pair.public_key), v.public_key);
    auto message = from_hex(v.message);
    auto sig = ed25519::sign(pair.expanded, message);
    EXPECT_EQ(to_hex(sig), v.signature);
    EXPECT_TRUE(ed25519::verify_strict(pair.public_key, message, sig));
    // One extra zero byte makes a different message, also for the first vector, where the empty
    // message becomes a single zero byte.
    message.push_back(0);
    EXPECT_FALSE(ed25519::verify_strict(pair.public_key, message, sig));
  }
}

TEST(SignedMessage, IsPrefixLabelZeroAndPayload) {
  auto empty = sign::signed_message(Purpose::log_entry, {});
  // The prefix "qor1/" has 5 bytes, "log-entry" has 9 and the zero byte adds 1, which makes 15 for
  // an empty payload.
  EXPECT_EQ(empty.size(), 15u);
  // The explicit length keeps the zero byte in the expected string; without it the literal would
  // end just before that byte.
  EXPECT_EQ(std::string(empty.begin(), empty.end()), std::string("qor1/log-entry\0", 15));
  auto msg = sign::signed_message(Purpose::member_cert, as_bytes("ab"));
  EXPECT_EQ(std::string(msg.begin(), msg.end()), std::string("qor1/member-cert\0ab", 19));
  // Holds only if the buffer was sized for the whole message up front and has no spare room from
  // growing.
  EXPECT_EQ(msg.capacity(), msg.size());
  EXPECT_EQ(sign::label(Purpose::drop_upload), "drop-upload");
  EXPECT_EQ(sign::label(Purpose::drop_file), "drop-file");
}

TEST(SigningKey, SignsTheSignedMessageAndEachPurposeOnlyVerifiesUnderItself) {
  auto key = sign::SigningKey::from_seed(
      from_hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ids::PublicKey pub(key.public_key());
  auto payload = as_bytes("the payload");
  const Purpose all[] = {Purpose::log_entry, Purpose::member_cert, Purpose::drop_upload,
                         Purpose::drop_file};
  // Tries all 16 pairs of made and checked purpose; only the four where both are the same may
  // verify.
  for (Purpose made : all) {
    auto sig = key.signature(made, payload);
    // The signature is the raw primitive's over the labelled message, never
    // over the bare payload.
    auto pair = ed25519::from_seed(
        from_hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    EXPECT_EQ(sig, ed25519::sign(pair.expanded, sign::signed_message(made, payload)));
    EXPECT_FALSE(ed25519::verify_strict(pub.bytes(), payload, sig));
    for (Purpose checked : all) {
      EXPECT_EQ(pub.verify(checked, payload, sig), made == checked)
          << sign::label(made) << " checked as " << sign::label(checked);
    }
    EXPECT_FALSE(pub.verify(made, as_bytes("the payloaD"), sig));
  }
}

namespace {

// S + l for a canonical S, little-endian: the same signature with a
// non-canonical scalar.
sign::Signature with_s_plus_l(sign::Signature sig) {
  // This is the group order l in little-endian bytes. The base point has order l, so S + l gives
  // the same S·B as S, and only a range check on S can tell the two signatures apart.
  auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. As S is below l, S + l stays
    // below 2^254 and nothing is carried out of the last byte.
    unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

}  // namespace

TEST(PublicKey, HostileKeysAndSignaturesAreRefusedWithoutCrashing) {
  auto key = sign::SigningKey::from_seed(
      from_hex_array<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  auto payload = as_bytes("entry");
  auto good = key.signature(Purpose::log_entry, payload);
  // The unmodified signature has to verify first, or the refusals below could all come from a
  // broken setup.
  ASSERT_TRUE(ids::PublicKey(key.public_key()).verify(Purpose::log_entry, payload, good));

  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string zeros(64, '0');
  struct Case {
    std::string name;
    std::string key;  // empty: the good key
    std::vector<std::uint8_t> sig;
  };
  // Copies the fixed array into a vector, so that the cases can also hold signatures of 63, 65 or
  // 0 bytes.
  auto sig_hex = [](const sign::Signature& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  auto flipped = good;
  // Byte 10 lies in R, the first 32 bytes of the signature; S starts at byte 32.
  flipped[10] ^= 1;
  auto r_identity = good;
  // The decoded vector is a temporary that lives until the end of this statement, so its iterator
  // stays valid during the copy.
  std::copy_n(from_hex(identity).begin(), 32, r_identity.begin());
  auto r_not_point = good;
  std::copy_n(from_hex("0200000000000000000000000000000000000000000000000000000000000000").begin(),
              32, r_not_point.begin());
  auto s_all_ones = good;
  std::fill(s_all_ones.begin() + 32, s_all_ones.end(), 0xFF);
  // The small-order keys are paired with R = identity and S = 0. For the identity key this
  // satisfies S·B = R + k·A whatever the hash k is, so the equation alone would accept it for any
  // message, and the refusal has to come from a check on the points.
  const Case cases[] = {
      {"key not on the curve", "0200000000000000000000000000000000000000000000000000000000000000",
       sig_hex(good)},
      {"key y not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       sig_hex(good)},
      {"key identity (small order)", identity, from_hex(identity + zeros)},
      {"key of order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       from_hex(identity + zeros)},
      {"key of order 4", "0000000000000000000000000000000000000000000000000000000000000000",
       from_hex(identity + zeros)},
      {"key of order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       from_hex(identity + zeros)},
      {"key of order 8, other", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       from_hex(identity + zeros)},
      {"S + l", "", sig_hex(with_s_plus_l(good))},
      {"S all ones", "", sig_hex(s_all_ones)},
      {"R identity", "", sig_hex(r_identity)},
      {"R not a point", "", sig_hex(r_not_point)},
      {"R bit flipped", "", sig_hex(flipped)},
      {"all zeros", "", std::vector<std::uint8_t>(64, 0)},
      {"all ones", "", std::vector<std::uint8_t>(64, 0xFF)},
      {"63 bytes", "", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"65 bytes", "",
       [&] {
         auto v = sig_hex(good);
         v.push_back(0);
         return v;
       }()},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    ids::PublicKey pub = c.key.empty() ? ids::PublicKey(key.public_key())
                                       : ids::PublicKey(from_hex_array<32>(c.key));
    EXPECT_FALSE(pub.verify(Purpose::log_entry, payload, c.sig)) << c.name;
    EXPECT_FALSE(pub.verify(Purpose::log_entry, {}, c.sig)) << c.name;
  }
}

TEST(PublicKey, TextFormIsTheDeviceTextAndParsesStrictly) {
  ids::PublicKey zero;
  // A 32-byte key has 256 bits and 52 characters of 5 bits hold 260, so the last character has
  // four unused bits, which must be zero.
  EXPECT_EQ(zero.text(), "d" + std::string(52, 'a'));
  sign::PublicKeyBytes ff;
  ff.fill(0xFF);
  // With all bits set, 51 characters take 255 bits and each is 31, written '7'. The last takes the
  // one remaining bit and four zeros, 10000 or 16, written 'q'; 'r' would be 17 and set an unused
  // bit.
  EXPECT_EQ(ids::PublicKey(ff).text(), "d" + std::string(51, '7') + "q");
  EXPECT_EQ(ids::PublicKey::parse_text("d" + std::string(51, '7') + "q"), ids::PublicKey(ff));
  EXPECT_EQ(ids::PublicKey::from_str("d" + std::string(52, 'a')), zero);

  const std::string refused[] = {
      "d" + std::string(51, '7') + "r",  // a non-zero unused bit
      "f" + std::string(52, 'a'),
      "d" + std::string(51, 'a'),
      "d" + std::string(53, 'a'),
      "d" + std::string(26, 'a'),  // a 16-byte body
      "D" + std::string(52, 'a'),
      "d" + std::string(51, 'a') + "A",
      "",
  };
  for (const auto& text : refused) {
    auto r = ids::PublicKey::parse_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code(), "bad_public_key");
  }
}
