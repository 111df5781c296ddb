// Signed envelopes and the critical-key rule.

#include <gtest/gtest.h>

#include "../support/signed_entries.hpp"
#include "qor/record/formats/envelope.hpp"

namespace qor_record::envelope {
namespace {

using qor_cbor::Map;
using qor_cbor::Value;
using testing::encode;

// The keys the reader in these tests understands. Another key below 32 makes the body unreadable,
// while one from 32 on is skipped.
constexpr std::array<std::uint64_t, 2> kKnown = {1, 2};

// Key 1 holds the body as a byte string of encoded CBOR, not as a nested map. The signature is all
// zero and decode still accepts the envelope, so checking the signature is a separate step for the
// caller.
Map good_envelope_map() {
  return Map{}
      .with(1, encode(Map{}.with(1, 1u).with(2, "two")))
      .with(2, std::array<std::uint8_t, 32>{})
      .with(3, std::array<std::uint8_t, 64>{});
}

TEST(Envelope, SignsAndReadsBack) {
  testing::TestSigner s(4);
  Map body = Map{}.with(1, 1u).with(40, "ignored by readers");
  auto env = Envelope::sign(body, crypto::Purpose::member_cert, s);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->signer, s.id().bytes);
  EXPECT_EQ(env->body, encode(body));
  // The signature is made over the encoded body under the given purpose, so those exact bytes must
  // be kept; encoding a changed map again would not verify.
  EXPECT_TRUE(crypto::verify(env->signer, crypto::Purpose::member_cert, env->body, env->sig));

  auto back = Envelope::decode(env->encode());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->body, env->body);
  EXPECT_EQ(back->sig, env->sig);
  auto m = back->body_map(kKnown);
  ASSERT_TRUE(m.has_value());
  // Key 40 is not in kKnown, yet it is still in the map that comes back: being ignored means being
  // let through, not being removed.
  EXPECT_EQ(*m, body);
}

// The signer's own text must come out with nothing put in front of it.
TEST(Envelope, PassesTheSignersErrorOnUnchanged) {
  testing::TestSigner s(4);
  s.fail = true;
  auto env = Envelope::sign(Map{}, crypto::Purpose::member_cert, s);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message(), "signing failed: the key is locked");
}

TEST(Envelope, RefusesUnreadableEnvelopes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    EnvelopeError::Kind kind;
    std::string message;
  };
  // 0x18 0x01 is the number 1 in two bytes instead of one, and 0x80 is an empty array. The other
  // cases start from the good map and change or add one key, so the text has to name that key.
  const std::vector<Case> cases = {
      {"not CBOR",
       {0x18, 0x01},
       EnvelopeError::Kind::cbor,
       "not deterministic CBOR at byte 0: a number or length is not in its shortest form"},
      {"not a map", {0x80}, EnvelopeError::Kind::malformed, "not a map"},
      {"key 4", encode(good_envelope_map().with(4, 0u)), EnvelopeError::Kind::unknown_critical_key,
       "unknown critical key 4"},
      {"text key", encode(good_envelope_map().with("x", 0u)), EnvelopeError::Kind::key_not_unsigned,
       "a key that is not a small unsigned integer"},
      {"body as text", encode(good_envelope_map().with(1, "body")), EnvelopeError::Kind::malformed,
       "key 1 (body)"},
      {"signer of 31 bytes", encode(good_envelope_map().with(2, std::array<std::uint8_t, 31>{})),
       EnvelopeError::Kind::malformed, "key 2 (signer)"},
      {"sig of 63 bytes", encode(good_envelope_map().with(3, std::array<std::uint8_t, 63>{})),
       EnvelopeError::Kind::malformed, "key 3 (sig)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Envelope::decode(c.bytes);
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().kind(), c.kind);
    EXPECT_EQ(env.error().message(), c.message);
  }
  // Key 40 is ignored.
  EXPECT_TRUE(Envelope::decode(encode(good_envelope_map().with(40, "later"))).has_value());
}

TEST(Envelope, BodyFollowsTheCriticalKeyRule) {
  // Only the body is filled in; body_map looks at neither signer nor signature, so the defaults do
  // not matter.
  const auto body_of = [](std::vector<std::uint8_t> b) {
    Envelope env;
    env.body = std::move(b);
    return env.body_map(kKnown);
  };
  // 32 is the first key that may be unknown, and 31, tried next, is the last that may not.
  EXPECT_TRUE(body_of(encode(Map{}.with(1, 1u).with(32, 0u).with(1000, 0u))).has_value());
  auto unknown = body_of(encode(Map{}.with(1, 1u).with(31, 0u)));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), EnvelopeError::Kind::unknown_critical_key);
  EXPECT_EQ(unknown.error().key(), 31u);
  auto negative = body_of(encode(Map{}.with(1, 1u).with(-1, 0u)));
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind(), EnvelopeError::Kind::key_not_unsigned);
  auto array = body_of({0x80});
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().message(), "the body is not a map");
  // 0xA1 announces one pair and 0x01 is its key, but the value is absent, so this fails as CBOR
  // before any key is judged.
  auto broken = body_of({0xA1, 0x01});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), EnvelopeError::Kind::cbor);

  // Key 1 is known but absent, which is no error: the rule speaks only of keys that are there. Key
  // 0 below is critical like the others under 32.
  EXPECT_TRUE(check_critical_keys(Map{}.with(2, 0u).with(77, 0u), kKnown).has_value());
  EXPECT_EQ(check_critical_keys(Map{}.with(0, 0u), kKnown).error().key(), 0u);
}

}  // namespace
}  // namespace qor_record::envelope
