/*
 * Pins the labelled hash to a BLAKE3 digest of a string put together by hand, then uses that hash
 * as the yardstick for family ids and mDNS tags. The first test therefore carries the others: a
 * 16-byte family id or a 5-byte tag need only equal the front of a labelled digest. The remaining
 * checks cover how strictly a family id's text is parsed and when the tags change.
 */
#include <gtest/gtest.h>

#include "qor/crypto/hash.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/bytes.hpp"
#include "qor/testkit/hex.hpp"

using namespace qor_crypto;
using qor_testkit::as_bytes;
using qor_testkit::to_hex;

namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

std::string_view chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

TEST(LabelledHash, IsBlake3OfPrefixLabelZeroAndParts) {
  auto digest = hash::labelled_hash_parts("drop-header", {as_bytes("ab"), as_bytes("cd")});
  // The zero byte is given as a string_view of explicit length 1, because a bare "\0" literal
  // would measure as empty and the separator would vanish from the expected input.
  auto expected = qor_record::crypto::blake3_256(
      concat({"qor1/drop-header", std::string_view("\0", 1), "abcd"}));
  EXPECT_EQ(digest, expected.bytes);
  // Parts carry no lengths: only their concatenation counts.
  EXPECT_EQ(digest, hash::labelled_hash_parts("drop-header", {as_bytes("abc"), as_bytes("d")}));
  // The zero byte is what closes the label. Without it, label drop-header with part "sabcd" and
  // label drop-headers with part "abcd" would hash the same string.
  EXPECT_NE(digest, hash::labelled_hash_parts("drop-headers", {as_bytes("abcd")}));
}

TEST(FamilyId, DerivesFromTheRootPublicKey) {
  std::array<std::uint8_t, 32> root{};
  root.fill(0x42);
  auto id = ids::family_id_from_root_public_key(ids::PublicKey(root));
  auto digest = hash::labelled_hash_parts("family-id", {root});
  EXPECT_EQ(to_hex(id.bytes), to_hex(std::span(digest).first(16)));

  // The recovery secret's FamilyId is that of its root key.
  auto secret = *recovery::RecoverySecret::from_bytes(std::vector<std::uint8_t>(16, 9));
  EXPECT_EQ(secret.family_id(), ids::family_id_from_root_public_key(
                                    ids::PublicKey(secret.family_root_key().public_key())));
  // Sixteen and thirty-two bytes of the same value must give different families, so the secret's
  // length counts too.
  EXPECT_NE(secret.family_id(),
            recovery::RecoverySecret::from_bytes(std::vector<std::uint8_t>(32, 9))->family_id());
}

TEST(FamilyId, TextFormIsStrict) {
  // An id has 128 bits while 26 base32 characters hold 130, so the last character has two spare
  // bits that must be zero. A final b (value 1) sets one of them and is refused, which leaves each
  // id a single spelling.
  ids::FamilyId zero;
  EXPECT_EQ(zero.text(), "f" + std::string(26, 'a'));
  EXPECT_EQ(ids::FamilyId::from_str("f" + std::string(26, 'a')), zero);
  const std::string refused[] = {
      "f" + std::string(25, 'a') + "A", "f" + std::string(12, 'A') + std::string(14, 'a'),
      "f" + std::string(25, 'a') + "b",  // an unused bit set
      "d" + std::string(26, 'a'),       "f" + std::string(25, 'a'),
  };
  for (const auto& text : refused) EXPECT_FALSE(ids::FamilyId::from_str(text)) << text;
}

TEST(MdnsTags, FollowTheLabelledHashAndChangeOnlyAtUtcMidnight) {
  ids::FamilyId family;
  family.bytes.fill(0x17);
  ids::DeviceId device;
  device.bytes.fill(0x29);

  // 2026-06-01T00:00:00Z and the millisecond before it.
  const std::uint64_t midnight = 1'780'272'000'000;
  const std::uint64_t day = hash::day_number(midnight);
  EXPECT_EQ(day, 20605u);
  EXPECT_EQ(hash::day_number(midnight - 1), day - 1);

  std::array<std::uint8_t, 8> day_be{};
  // The day is hashed as eight big-endian bytes: 20605 is 0x507d, so day_be is six zero bytes,
  // then 50 7d.
  for (int i = 0; i < 8; ++i) day_be[7 - i] = static_cast<std::uint8_t>(day >> (8 * i));
  auto fam = hash::mdns_family_tag(family, day);
  auto fam_digest = hash::labelled_hash_parts("mdns-family-tag", {family.bytes, day_be});
  EXPECT_EQ(to_hex(fam.bytes), to_hex(std::span(fam_digest).first(5)));
  auto dev = hash::mdns_device_tag(device, day);
  auto dev_digest = hash::labelled_hash_parts("mdns-device-tag", {device.bytes, day_be});
  EXPECT_EQ(to_hex(dev.bytes), to_hex(std::span(dev_digest).first(5)));
  // Five bytes are 40 bits, which base32 writes as exactly eight characters without padding.
  EXPECT_EQ(fam.to_text().size(), 8u);
  EXPECT_EQ(chars(as_bytes(fam.to_text())).find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"),
            std::string_view::npos);

  auto before = hash::day_number(midnight - 1);
  EXPECT_NE(hash::mdns_family_tag(family, before), fam);
  EXPECT_NE(hash::mdns_device_tag(device, before), dev);
  // The last millisecond of the day and its noon must still give the tags made at midnight.
  EXPECT_EQ(hash::mdns_family_tag(family, hash::day_number(midnight + hash::kMsPerDay - 1)), fam);
  EXPECT_EQ(hash::mdns_device_tag(device, hash::day_number(midnight + 12 * 3'600'000)), dev);
  // The two kinds of tag never share a hash.
  ids::DeviceId as_device;
  // The device id takes over the family's own bytes and the day stays the same, yet the tag must
  // differ, since each kind hashes under its own label.
  std::copy(family.bytes.begin(), family.bytes.end(), as_device.bytes.begin());
  EXPECT_NE(hash::mdns_device_tag(as_device, day).bytes, fam.bytes);
}
