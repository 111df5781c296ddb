/*
 * Checks what gets signed and how a signature is tied to its purpose. The signed bytes start with
 * a label for the purpose, so the same payload gives different messages for different purposes,
 * and verification must fail when the purpose changes. The family ID uses the same scheme of
 * label, zero byte and data, but as input to a hash.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "qor/record/formats/signer.hpp"
#include "qor/testkit/bytes.hpp"

using namespace qor_record;
using crypto::Purpose;
using qor_testkit::as_bytes;

TEST(SignedMessage, IsPrefixLabelZeroByteAndPayload) {
  const std::pair<Purpose, std::string_view> labels[] = {
      {Purpose::log_entry, "log-entry"},
      {Purpose::member_cert, "member-cert"},
      {Purpose::drop_upload, "drop-upload"},
      {Purpose::drop_file, "drop-file"},
  };
  for (auto [purpose, label] : labels) {
    EXPECT_EQ(crypto::label(purpose), label);
    auto msg = crypto::signed_message(purpose, as_bytes("xy"));
    // The zero byte is added as a char, since inside a literal it would end the text early.
    EXPECT_EQ(std::string(msg.begin(), msg.end()), "qor1/" + std::string(label) + '\0' + "xy");
    // The buffer is sized exactly once; growing it step by step could leave spare capacity.
    EXPECT_EQ(msg.capacity(), msg.size());
  }
  // An empty payload leaves 5 bytes of "qor1/", 9 of the label and the zero byte: 15.
  EXPECT_EQ(crypto::signed_message(Purpose::log_entry, {}).size(), 15u);
}

TEST(Verify, AcceptsOnlyTheSignatureOfTheSamePurpose) {
  std::array<std::uint8_t, 32> seed{}, pk{};
  std::array<std::uint8_t, 64> sk{};
  seed.fill(5);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  auto msg = crypto::signed_message(Purpose::member_cert, as_bytes("cert"));
  crypto::Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());

  EXPECT_TRUE(crypto::verify(pk, Purpose::member_cert, as_bytes("cert"), sig));
  EXPECT_FALSE(crypto::verify(pk, Purpose::log_entry, as_bytes("cert"), sig));
  EXPECT_FALSE(crypto::verify(pk, Purpose::member_cert, as_bytes("cerT"), sig));
  // A key or signature one byte short is answered with false, not with an exception.
  EXPECT_FALSE(
      crypto::verify(std::span(pk).first(31), Purpose::member_cert, as_bytes("cert"), sig));
  EXPECT_FALSE(
      crypto::verify(pk, Purpose::member_cert, as_bytes("cert"), std::span(sig).first(63)));
  std::array<std::uint8_t, 32> not_a_point{2};
  EXPECT_FALSE(crypto::verify(not_a_point, Purpose::member_cert, as_bytes("cert"), sig));
}

TEST(FamilyIdOfRoot, IsTheStartOfTheLabelledHash) {
  std::array<std::uint8_t, 32> root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i);
  std::string input = std::string("qor1/family-id") + '\0' + std::string(root.begin(), root.end());
  auto digest = crypto::blake3_256(input);
  auto id = crypto::family_id_of_root(root);
  EXPECT_TRUE(std::equal(id.bytes.begin(), id.bytes.end(), digest.bytes.begin()));
  // Changing the last byte must change the ID, which shows that the hash covers the root to its
  // end.
  root[31] ^= 1;
  EXPECT_NE(crypto::family_id_of_root(root), id);
}
