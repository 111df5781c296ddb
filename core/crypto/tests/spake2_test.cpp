// The generic SPAKE2 code against RFC 9382's published P-256 vectors (through
// a test-only group), and the edwards25519 group against an independent
// big-integer computation.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>
#include <vector>

#include "qor/crypto/pairing/edwards25519.hpp"
#include "qor/crypto/pairing/spake2.hpp"
#include "qor/testkit/hex.hpp"
#include "support/ed25519_ref.hpp"
#include "support/p256_group.hpp"

namespace qor_crypto::pairing::spake2 {
namespace {

using qor_testkit::from_hex;
using qor_testkit::to_hex;
using test::P256;
namespace ref = test::ed25519_ref;

template <std::size_t N>
Secret<N> wiped_from_hex(std::string_view hex) {
  // The hex must decode to at most N bytes, because the copy runs over the whole decoded input. A
  // shorter input fills the front and leaves the rest as constructed.
  Secret<N> out;
  auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.bytes().begin());
  return out;
}

Bytes ascii(std::string_view s) {
  // Views the characters in place, with no terminator counted, so an empty identity becomes a
  // field of length zero.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The identities a and b are plain text and the other fields hex. An empty k marks a vector for
// which the test checks only that both sides reach the same value; the derived keys then still pin
// it, since it goes into the transcript.
struct Rfc9382Vector {
  std::string_view a, b, w, x, y, pa, pb, k, ke, ka, kc_a, kc_b, c_a, c_b;
};

// RFC 9382 Appendix B (SPAKE2-P256-SHA256-HKDF-HMAC, empty associated data).
const Rfc9382Vector kVectors[] = {
    {"server", "client", "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
     "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
     "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e"
     "42c9b4e6be662766e1eeb4116988ede5f912c",
     "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa8"
     "ed6e4a1155cf8f1543ceca528afb591a1e0b7",
     "0412af7e89717850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69f75897996d539356e2fa6a406d5"
     "28501f907e04d97515fbe83db277b715d3325",
     "0e0672dc86f8e45565d338b0540abe69", "15bdf72e2b35b5c9e5663168e960a91b",
     "00c12546835755c86d8c0db7851ae86f", "a9fa3406c3b781b93d804485430ca27a",
     "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
     "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
    {"", "client", "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
     "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
     "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be6962498"
     "834078262caa5b441ecfa9d4a9485720e918a",
     "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c82327687d0501862970c6"
     "4565560cb5671f696048050ca66ca5f8cc7fc",
     "", "642f05c473c2cd79909f9a841e2f30a7", "0bf89b18180af97353ba198789c2b963",
     "c6be376fc7cd1301fd0a13adf3e7bffd", "b7243f4ae60440a49b3f8cab3c1fba07",
     "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
     "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
    {"server", "", "626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "07adb3db6bc623d3399726bfdbfd3d15a58ea776ab8a308b00392621291f9633",
     "b6a4fc8dbb629d4ba51d6f91ed1532cf87adec98f25dd153a75accafafedec16",
     "04f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e15a873b298503ad8ba1d9cbb9a39"
     "2d2ba309b48bfd7879aefd0f2cea6009763b0",
     "040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7cca177f8eb362a6e83e7d5e729c"
     "0732e1b528879c086f39ba0f31a9661bd34db",
     "", "005184ff460da2ce59062c87733c299c", "3521297d736598fc0a1127600efa1afb",
     "f3da53604f0aeecea5a33be7bddf6edf", "9e3f86848736f159bd92b6e107ec6799",
     "bc9f9bbe99f26d0b2260e6456e05a86196a3307ec6663a18bf6ac825736533b2",
     "c2370e1bf813b086dff0d834e74425a06e6390f48f5411900276dcccc5a297ec"},
    {"", "", "7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
     "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
     "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46ca1ef6a676598889fc28de2950ab"
     "8120b79a5ef1ea4c9f44bc98f585634b46d66",
     "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b64692dc318250030c6"
     "af045cb738bc81ba35b043c3dcb46adf6f58d",
     "", "fc6374762ba5cf11f4b2caa08b2cd1b9", "907ae0e26e8d6234318d91583cd74c86",
     "5dbd2f477166b7fb6d61febbd77a5563", "7689b4654407a5faeffdc8f18359d8a3",
     "dfb4db8d48ae5a675963ea5e6c19d98d4ea028d8e898dad96ea19a80ade95dca",
     "d0f0609d1613138d354f7e95f19fb556bf52d751947241e8c7118df5ef0ae175"},
};

TEST(Spake2Rfc9382, SharesTranscriptAndKeyScheduleMatchPublishedVectors) {
  const auto m = P256::decompress(
      from_hex("02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"));
  const auto n = P256::decompress(
      from_hex("03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"));
  // Both points are dereferenced in the loop, so a failed decompression has to end the test here.
  ASSERT_TRUE(m && n);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(std::string(v.a) + "/" + std::string(v.b));
    const auto w = wiped_from_hex<32>(v.w);
    const auto x = wiped_from_hex<32>(v.x);
    const auto y = wiped_from_hex<32>(v.y);

    // The two sides mask their shares with different constants: the first computes w·M + x·P, the
    // second w·N + y·P, where P is the group's base point.
    auto pa = public_share<P256>(w, x, *m);
    auto pb = public_share<P256>(w, y, *n);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(to_hex(*pa), v.pa);
    EXPECT_EQ(to_hex(*pb), v.pb);

    // Each side takes off the other's mask, so x is used with the peer's share and N, and y with
    // the peer's share and M. Both x·(pB − w·N) and y·(pA − w·M) come to x·y·P. Swapping the
    // constants would leave a multiple of M − N behind, and the keys would differ.
    auto k_a = shared_key<P256>(x, w, *pb, *n);
    auto k_b = shared_key<P256>(y, w, *pa, *m);
    ASSERT_TRUE(k_a && k_b);
    EXPECT_EQ(to_hex(*k_a), to_hex(*k_b));
    if (!v.k.empty()) {
      EXPECT_EQ(to_hex(*k_a), v.k);
    }

    // One transcript is enough for both sides, as the two keys have just been compared.
    auto tt = transcript<P256>(ascii(v.a), ascii(v.b), *pa, *pb, *k_a, w);
    KeySchedule ks = key_schedule(tt.span(), {});
    // All six outputs come from this one transcript, so a wrong field order or length prefix would
    // upset every comparison below, while an error in deriving a single key would show in that key
    // or in what is computed from it.
    EXPECT_EQ(to_hex(ks.ke.bytes()), v.ke);
    EXPECT_EQ(to_hex(ks.ka.bytes()), v.ka);
    EXPECT_EQ(to_hex(ks.kc_a.bytes()), v.kc_a);
    EXPECT_EQ(to_hex(ks.kc_b.bytes()), v.kc_b);
    EXPECT_EQ(to_hex(ks.c_a.bytes()), v.c_a);
    EXPECT_EQ(to_hex(ks.c_b.bytes()), v.c_b);
  }
}

TEST(Spake2Rfc9382, TranscriptFramesEachFieldWithLittleEndianLength) {
  const std::vector<std::uint8_t> a = {1, 2, 3};
  auto tt = transcript_of(a, {}, {}, {}, {}, {});
  // The first field gives the length 3 in eight little-endian bytes and then its three bytes. The
  // five empty fields still write their eight-byte zero lengths, so the whole is 8 + 3 + 5 · 8 =
  // 51 bytes. Leaving out empty fields would let different inputs share one transcript.
  const std::vector<std::uint8_t> expected = {3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(tt.span().begin(), tt.span().end()), expected);
}

TEST(Spake2Confirmation, NeedsExactLengthAndBytes) {
  std::array<std::uint8_t, 32> expected{};
  // The only non-zero byte is the last, so the 31-byte prefix below is all zeros and would match
  // if the comparison stopped at the shorter length.
  expected[31] = 9;
  std::vector<std::uint8_t> same(expected.begin(), expected.end());
  EXPECT_TRUE(confirmation_matches(expected, same));
  std::vector<std::uint8_t> flipped = same;
  // The changed byte is the first one, at the other end from the 9, so a match on the tail is not
  // enough.
  flipped[0] ^= 1;
  EXPECT_FALSE(confirmation_matches(expected, flipped));
  EXPECT_FALSE(confirmation_matches(expected, Bytes(same).first(31)));
  std::vector<std::uint8_t> longer = same;
  // All 32 expected bytes are there and only the extra zero differs, so the length itself has to
  // be compared.
  longer.push_back(0);
  EXPECT_FALSE(confirmation_matches(expected, longer));
}

// ---- edwards25519 -------------------------------------------------------

Edwards25519::Scalar random_scalar() {
  // Reducing 64 random bytes modulo the group order, which is just above 2^252, leaves a
  // negligible bias; reducing only 32 bytes would favour some scalars noticeably.
  std::array<std::uint8_t, 64> wide{};
  randombytes_buf(wide.data(), wide.size());
  return Edwards25519::reduce_wide(wide);
}

// Scalars are stored little-endian here, so the reference reads them in that order to get the same
// integer.
mpz_class scalar_value(const Edwards25519::Scalar& s) { return ref::from_le(s.bytes()); }

ref::Point ref_point(const Edwards25519::Element& e) {
  auto p = ref::decode(e);
  // The fatal ASSERT macros need a function returning void, so this helper records a failure and
  // goes on with the identity instead of dereferencing an empty optional.
  EXPECT_TRUE(p.has_value());
  return p.value_or(ref::identity());
}

// An order-8 point; its multiples are the eight small-order points.
const char* const kOrder8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";

TEST(Spake2Edwards25519, ConstantsDecodeAndHavePrimeOrder) {
  for (const auto& c : {Edwards25519::M, Edwards25519::N}) {
    auto decoded = constant<Edwards25519>(c);
    ASSERT_TRUE(decoded);
    auto point = ref_point(c);
    // Multiplying by the group order gives the identity only for points without a small-order
    // part. A constant with such a part would decode but fail here.
    auto times_l = ref::mul(ref::group_order(), point);
    EXPECT_EQ(ref::encode(times_l), ref::encode(ref::identity()));
  }
  // Bytes that are not a point, and a non-canonical encoding (y = p).
  for (const char* hex : {"0200000000000000000000000000000000000000000000000000000000000000",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    // Both kinds of bad bytes must give an error with the same message, not a usable element.
    auto result = constant<Edwards25519>(from_hex(hex));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "a SPAKE2 constant did not decode");
  }
}

TEST(Spake2Edwards25519, SharesAndSharedKeyMatchIndependentComputation) {
  // The scalars are fresh on each run, so there are no fixed expected values; the reference
  // recomputes each result from the same scalars.
  for (int round = 0; round < 4; ++round) {
    const auto w = random_scalar();
    const auto x = random_scalar();
    const auto y = random_scalar();
    auto pa = public_share<Edwards25519>(w, x, Edwards25519::M);
    auto pb = public_share<Edwards25519>(w, y, Edwards25519::N);
    ASSERT_TRUE(pa && pb);

    const auto m = ref_point(Edwards25519::M);
    const auto n = ref_point(Edwards25519::N);
    // Computes w·M + x·B, and below it w·N + y·B, with big integers. Comparing encodings rather
    // than coordinates also checks the sign bit and the byte order.
    const auto expected_pa =
        ref::add(ref::mul(scalar_value(w), m), ref::mul(scalar_value(x), ref::base()));
    const auto expected_pb =
        ref::add(ref::mul(scalar_value(w), n), ref::mul(scalar_value(y), ref::base()));
    EXPECT_EQ(to_hex(*pa), to_hex(ref::encode(expected_pa)));
    EXPECT_EQ(to_hex(*pb), to_hex(ref::encode(expected_pb)));

    auto k_a = shared_key<Edwards25519>(x, w, *pb, Edwards25519::N);
    auto k_b = shared_key<Edwards25519>(y, w, *pa, Edwards25519::M);
    ASSERT_TRUE(k_a && k_b);
    // The factor 8 is the curve's cofactor: the shared key is 8·x·y·B, not x·y·B. The product is
    // not reduced modulo the group order first; the reference multiplies by the full integer,
    // which for scalars below 2^253 stays under 2^509.
    const auto expected_k = ref::mul(8 * scalar_value(x) * scalar_value(y), ref::base());
    EXPECT_EQ(to_hex(*k_a), to_hex(ref::encode(expected_k)));
    EXPECT_EQ(to_hex(*k_b), to_hex(ref::encode(expected_k)));
  }
}

TEST(Spake2Edwards25519, RefusesSharesThatAreNotValidPoints) {
  const auto w = random_scalar();
  const auto x = random_scalar();
  // The share is valid as it stands, so the two entries made from it below are refused for their
  // length alone.
  auto honest = public_share<Edwards25519>(w, x, Edwards25519::M);
  ASSERT_TRUE(honest);

  std::vector<std::vector<std::uint8_t>> bad;
  bad.emplace_back(honest->begin(), honest->end() - 1);  // 31 bytes
  bad.emplace_back(honest->begin(), honest->end());
  bad.back().push_back(0);  // 33 bytes
  bad.push_back({});        // empty
  // y = 2 is not on the curve.
  std::vector<std::uint8_t> off_curve(32, 0);
  off_curve[0] = 2;
  // Confirms with the reference that these bytes really are off the curve, so that the case tests
  // what it claims to.
  ASSERT_FALSE(ref::decode(off_curve));
  bad.push_back(off_curve);
  // y >= p: the identity's y plus p, a non-canonical encoding of a point.
  std::vector<std::uint8_t> y_plus_p =
      from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The value is p + 1, which reduces to y = 1. A decoder that reduced silently would take it for
  // the identity.
  bad.push_back(y_plus_p);
  // x = 0 with the sign bit set: another encoding of the identity.
  std::vector<std::uint8_t> negative_zero(32, 0);
  negative_zero[0] = 1;
  negative_zero[31] = 0x80;
  bad.push_back(negative_zero);
  // y = p, a non-canonical encoding of the point with y = 0.
  bad.push_back(from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  // Every small-order point.
  auto t = ref::decode(from_hex(kOrder8));
  ASSERT_TRUE(t);
  // With a point T of order 8, i = 0 gives the identity, i = 4 the point of order 2, i = 2 and 6
  // those of order 4, and the odd values those of order 8.
  for (int i = 0; i < 8; ++i) {
    auto e = ref::encode(ref::mul(i, *t));
    bad.emplace_back(e.begin(), e.end());
  }

  for (const auto& share : bad) {
    SCOPED_TRACE(to_hex(share));
    // Every entry must give the same error as the others, whether its length, its encoding or the
    // order of its point is at fault.
    auto k = shared_key<Edwards25519>(x, w, share, Edwards25519::N);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "the other side sent a point that is not valid");
  }
}

TEST(Spake2Edwards25519, ShareWithTorsionPartIsAcceptedAndTheTorsionCleared) {
  // libsodium's scalar multiplication refuses such points outright; the
  // exchange must take them and reach the same K as for the clean share.
  const auto w = random_scalar();
  const auto x = random_scalar();
  const auto y = random_scalar();
  auto pb = public_share<Edwards25519>(w, y, Edwards25519::N);
  ASSERT_TRUE(pb);
  auto t = ref::decode(from_hex(kOrder8));
  ASSERT_TRUE(t);
  // The sum is on the curve but outside the prime-order subgroup, since its small-order part is T.
  const auto mixed = ref::encode(ref::add(ref_point(*pb), *t));
  // A result of 0 means that libsodium does not accept the point, which proves that the mixed
  // share really has a small-order part.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);

  auto clean = shared_key<Edwards25519>(x, w, *pb, Edwards25519::N);
  auto with_torsion = shared_key<Edwards25519>(x, w, mixed, Edwards25519::N);
  ASSERT_TRUE(clean && with_torsion);
  // Clearing the cofactor turns 8·x·(pB + T − w·N) into 8·x·(pB − w·N) + x·(8·T), and 8·T is the
  // identity, so T leaves no trace in the key.
  EXPECT_EQ(*clean, *with_torsion);
}

TEST(Spake2Edwards25519, ShareThatCancelsThePasswordGivesIdentityError) {
  // pB = w·N (+ torsion) makes pB − w·N vanish once the cofactor is cleared.
  const auto w = random_scalar();
  const auto x = random_scalar();
  // This is the share of a peer whose own scalar is 0. It is a valid point, so it passes the
  // decoding checks and fails only once the mask is subtracted.
  auto wn = Edwards25519::mul(w, Edwards25519::N);
  ASSERT_TRUE(wn);
  auto k = shared_key<Edwards25519>(x, w, *wn, Edwards25519::N);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "the shared key is the identity");

  auto t = ref::decode(from_hex(kOrder8));
  // Here the subtraction leaves T, which is not the identity. Only the multiplication by 8 turns
  // it into one, so the identity check has to look at the final key and not at the difference.
  const auto mixed = ref::encode(ref::add(ref_point(*wn), *t));
  auto k2 = shared_key<Edwards25519>(x, w, mixed, Edwards25519::N);
  ASSERT_FALSE(k2);
  EXPECT_EQ(k2.error().message(), "the shared key is the identity");
}

TEST(Spake2Edwards25519, TranscriptWritesWBigEndian) {
  Edwards25519::Scalar w;
  // Different bytes at the two ends make a reversal visible: as a little-endian number w starts
  // with 0x01 and has 0x0f on top, so big-endian output begins with 0x0f.
  w.bytes()[0] = 0x01;
  w.bytes()[31] = 0x0f;
  auto be = Edwards25519::scalar_to_transcript(w);
  EXPECT_EQ(be.bytes()[0], 0x0f);
  EXPECT_EQ(be.bytes()[31], 0x01);
}

}  // namespace
}  // namespace qor_crypto::pairing::spake2
