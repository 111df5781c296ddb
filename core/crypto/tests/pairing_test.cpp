// Both roles of the pairing exchange against each other.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "qor/crypto/pairing/pairing.hpp"
#include "qor/testkit/hex.hpp"

namespace qor_crypto::pairing {
namespace {

// Fills the whole key with one byte. The exchange only needs both sides to name the same keys, so
// no key pair is made, and different fill values stand for different devices.
ids::PublicKey key_of(std::uint8_t fill) {
  sign::PublicKeyBytes bytes{};
  bytes.fill(fill);
  return ids::PublicKey(bytes);
}

ids::FamilyId family_of(std::uint8_t fill) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(fill);
  return ids::FamilyId{bytes};
}

// Moves the secret out of the result. Each call makes a new random one, so two calls give the
// "right" and the "wrong" secret of a test.
PairingSecret new_secret() {
  auto s = PairingSecret::generate();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// What one side believes about the exchange. The secret is held by pointer, so it must outlive the
// Side, and both sides can point to the same one. The two keys are handed on in the order they are
// declared, which matters: swapping them makes the exchange fail.
struct Side {
  const PairingSecret* secret;
  ids::FamilyId family;
  ids::PublicKey a;
  ids::PublicKey b;
};

// Runs the four steps; returns the error of the first failing step, or
// both codes.
struct Outcome {
  // Set when a step failed, and then both codes stay empty. When it is empty, all four steps
  // passed and both codes are present.
  std::optional<PairingError> error;
  std::string failed_step;
  std::optional<PairingCode> phone_code, home_code;
};

// Carries the messages between the roles by hand: the phone's share goes to the home, the home's
// share and confirmation go back, and the phone's confirmation goes to the home last. Each role
// uses only its own Side, so a test can make them disagree in one input.
Outcome run(const Side& phone_side, const Side& home_side) {
  Outcome out;
  auto phone =
      PhonePairing::start(*phone_side.secret, phone_side.family, phone_side.a, phone_side.b);
  if (!phone) return {phone.error(), "start", {}, {}};
  auto home = HomePairing::respond(*home_side.secret, home_side.family, home_side.a, home_side.b,
                                   phone->share());
  if (!home) return {home.error(), "respond", {}, {}};
  // finish is called on an rvalue and uses up the phone's state, so phone must not be touched
  // after this line.
  auto done = std::move(*phone).finish(home->share(), home->confirmation());
  if (!done) return {done.error(), "phone finish", {}, {}};
  // The home can show its code only after the phone's confirmation has passed, which is why this
  // step comes last.
  auto code = home->finish(done->confirmation);
  if (!code) return {code.error(), "home finish", {}, {}};
  out.phone_code = done->code;
  out.home_code = *code;
  return out;
}

TEST(Pairing, BothRolesAgreeOnTheCode) {
  const PairingSecret secret = new_secret();
  const Side side{&secret, family_of(7), key_of(1), key_of(2)};
  // Every round starts a new exchange from the same secret, so agreement must not depend on one
  // lucky choice of random values.
  for (int round = 0; round < 3; ++round) {
    Outcome o = run(side, side);
    ASSERT_FALSE(o.error) << o.failed_step << ": " << o.error->message();
    ASSERT_TRUE(o.phone_code && o.home_code);
    EXPECT_EQ(*o.phone_code, *o.home_code);
    // The value must stay below 10000 to fit the four digits that text() shows.
    EXPECT_LT(o.phone_code->value(), 10000);
    EXPECT_EQ(o.phone_code->text().size(), 4u);
  }
}

TEST(Pairing, MismatchedInputsFailTheConfirmation) {
  const PairingSecret secret = new_secret();
  const PairingSecret other = new_secret();
  const Side good{&secret, family_of(7), key_of(1), key_of(2)};
  struct Case {
    const char* name;
    Side phone;
  };
  // Each case differs from the home side in a single input, which shows that the secret, the
  // family, the keys and their order all enter the confirmation.
  const Case cases[] = {
      {"wrong secret", {&other, family_of(7), key_of(1), key_of(2)}},
      {"wrong family", {&secret, family_of(8), key_of(1), key_of(2)}},
      {"swapped roles", {&secret, family_of(7), key_of(2), key_of(1)}},
      {"other joining device", {&secret, family_of(7), key_of(3), key_of(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.phone, good);
    ASSERT_TRUE(o.error);
    // Starting and responding succeed even with different inputs, since a share does not reveal a
    // mismatch. The phone notices first, because it checks the home's confirmation before the home
    // receives anything to check.
    EXPECT_EQ(o.failed_step, "phone finish");
    EXPECT_EQ(o.error->message(), "the other side's confirmation does not match");
  }
}

TEST(Pairing, HomeRefusesABadConfirmationAndIsUsedOnce) {
  const PairingSecret secret = new_secret();
  const auto family = family_of(7);
  auto phone = PhonePairing::start(secret, family, key_of(1), key_of(2));
  ASSERT_TRUE(phone);
  auto home = HomePairing::respond(secret, family, key_of(1), key_of(2), phone->share());
  ASSERT_TRUE(home);
  auto done = std::move(*phone).finish(home->share(), home->confirmation());
  ASSERT_TRUE(done);

  // Correct bytes with the last one left off. A comparison that stopped at the shorter length
  // would accept them.
  std::vector<std::uint8_t> short_confirmation(done->confirmation.begin(),
                                               done->confirmation.end() - 1);
  auto refused = home->finish(short_confirmation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the other side's confirmation does not match");
  // The kept confirmation is gone after one comparison: the right one no
  // longer passes.
  auto again = home->finish(done->confirmation);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), PairingError::Kind::confirmation);
}

TEST(Pairing, StatesCannotBeCopiedAndAMovedFromHomeAcceptsNothing) {
  // A copy would keep a second chance at the confirmation or the scalars.
  static_assert(!std::is_copy_constructible_v<HomePairing> &&
                !std::is_copy_assignable_v<HomePairing>);
  static_assert(!std::is_copy_constructible_v<PhonePairing> &&
                !std::is_copy_assignable_v<PhonePairing>);
  const PairingSecret secret = new_secret();
  const auto family = family_of(7);
  auto phone = PhonePairing::start(secret, family, key_of(1), key_of(2));
  ASSERT_TRUE(phone);
  auto home = HomePairing::respond(secret, family, key_of(1), key_of(2), phone->share());
  ASSERT_TRUE(home);
  auto done = std::move(*phone).finish(home->share(), home->confirmation());
  ASSERT_TRUE(done);

  // Only the state inside the result is moved from. The result still holds a HomePairing, so
  // calling home->finish below is allowed.
  HomePairing moved = std::move(*home);
  // The moved-from state holds a zeroed confirmation; zeros must not pass.
  const std::array<std::uint8_t, 32> zeros{};
  EXPECT_FALSE(home->finish(zeros));
  EXPECT_FALSE(home->finish(done->confirmation));
  // The two refused calls on the old object must not use up the comparison of the new one, which
  // now owns the state and still yields the phone's code.
  auto code = moved.finish(done->confirmation);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, done->code);
}

TEST(Pairing, PhoneRefusesShortConfirmation) {
  const PairingSecret secret = new_secret();
  const auto family = family_of(7);
  auto phone = PhonePairing::start(secret, family, key_of(1), key_of(2));
  ASSERT_TRUE(phone);
  auto home = HomePairing::respond(secret, family, key_of(1), key_of(2), phone->share());
  ASSERT_TRUE(home);
  // The first 31 bytes of the right confirmation, the same length check as on the home side but
  // for the phone.
  auto cb = std::span<const std::uint8_t>(home->confirmation()).first(31);
  auto done = std::move(*phone).finish(home->share(), cb);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), PairingError::Kind::confirmation);
}

TEST(Pairing, InvalidSharesAreRefusedByBothRoles) {
  const PairingSecret secret = new_secret();
  const auto family = family_of(7);
  // Two shares of the wrong length, 31 and 33 bytes, then four of the right length that must be
  // refused for their content.
  const std::vector<std::vector<std::uint8_t>> shares = {
      std::vector<std::uint8_t>(31, 0x11),
      std::vector<std::uint8_t>(33, 0x11),
      qor_testkit::from_hex("0200000000000000000000000000000000000000000000000000000000000000"),
      qor_testkit::from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      qor_testkit::from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
      qor_testkit::from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
  };
  // Zeros would fail as a confirmation too. Since the error expected below is about the point, the
  // phone has to check the share before it compares confirmations.
  const std::array<std::uint8_t, 32> no_confirmation{};
  for (const auto& share : shares) {
    SCOPED_TRACE(qor_testkit::to_hex(share));
    auto home = HomePairing::respond(secret, family, key_of(1), key_of(2), share);
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message(), "the other side sent a point that is not valid");

    // A new phone state for each share, because finish consumes it even when it fails.
    auto phone = PhonePairing::start(secret, family, key_of(1), key_of(2));
    ASSERT_TRUE(phone);
    auto done = std::move(*phone).finish(share, no_confirmation);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "the other side sent a point that is not valid");
  }
}

TEST(PairingCode, ShowsFourDigits) {
  // Small values are padded with zeros on the left, so 7 shows as 0007 and both screens always
  // have four digits to compare.
  EXPECT_EQ(PairingCode(7).text(), "0007");
  EXPECT_EQ(PairingCode(42).text(), "0042");
  EXPECT_EQ(PairingCode(0).text(), "0000");
  EXPECT_EQ(PairingCode(9999).text(), "9999");
}

TEST(PairingSecret, TextRoundTripAndStrictParsing) {
  const PairingSecret secret = new_secret();
  const SecretText text = secret.to_text();
  // Each character carries five bits. The 128 bits of a secret need 26 of them, as 25 hold only
  // 125.
  ASSERT_EQ(text.size(), 26u);
  auto back = PairingSecret::parse_text(text.view());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == secret);

  std::array<std::uint8_t, 16> zeros{};
  // Zero bytes give only the letter a, which therefore stands for the value 0. The loose text
  // below builds on that.
  EXPECT_EQ(PairingSecret::from_bytes(zeros).to_text().view(), std::string(26, 'a'));

  std::string s(text.view());
  // One character too few, one too many and an upper-case letter are all refused, so a secret has
  // exactly one accepted spelling.
  EXPECT_FALSE(PairingSecret::parse_text(s.substr(0, 25)));
  EXPECT_FALSE(PairingSecret::parse_text(s + "a"));
  std::string upper = s;
  upper[3] = 'A';
  EXPECT_FALSE(PairingSecret::parse_text(upper));
  // 26 characters carry 130 bits: the last two must be zero.
  std::string loose(26, 'a');
  loose[25] = 'b';
  EXPECT_FALSE(PairingSecret::parse_text(loose));
}

TEST(PairingSecret, SessionIdsDependOnSecretAndFamily) {
  const PairingSecret one = new_secret();
  const PairingSecret two = new_secret();
  // The id is computed from its inputs without randomness, so equal inputs give equal ids; a
  // change of either the secret or the family gives another one.
  EXPECT_EQ(one.session_id(family_of(1)), one.session_id(family_of(1)));
  EXPECT_FALSE(one.session_id(family_of(1)) == two.session_id(family_of(1)));
  EXPECT_FALSE(one.session_id(family_of(1)) == one.session_id(family_of(2)));
}

TEST(PairingError, TextsOfEveryKind) {
  EXPECT_EQ(PairingError(PairingError::Kind::identity).message(), "the shared key is the identity");
  EXPECT_EQ(PairingError(PairingError::Kind::constant).message(),
            "a SPAKE2 constant did not decode");
  // An error from the random source keeps its own message when it is wrapped in a PairingError.
  EXPECT_EQ(PairingError(random::RandomError::with_number(5)).message(),
            random::RandomError::with_number(5).message());
}

}  // namespace
}  // namespace qor_crypto::pairing
