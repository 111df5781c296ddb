/*
 * Checks the exact CBOR bytes of two key store items, the device root and the pending recovery
 * secret, and what their decoders accept and refuse. Helper functions spell out each key and value
 * pair as raw bytes, so the expected encodings do not come from the encoder. The tests join these
 * pairs in normal, reordered, duplicated or damaged form and pass them to the decoders. The last
 * test compares the head function with hex text and reads its output back through Reader.
 */
#include <gtest/gtest.h>

#include "qor/keystore/item.hpp"
#include "qor/testkit/hex.hpp"

using namespace qor_crypto;
using namespace qor_keystore::item;
using qor_testkit::from_hex;
using qor_testkit::to_hex;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_vec(const qor_crypto::SecretBytes& b) { return Bytes(b.span().begin(), b.span().end()); }

qor_crypto::device::DeviceRootSecret root_secret() {
  std::array<std::uint8_t, 32> bytes;
  // The bytes run from 0xA0 to 0xBF, all different, so a shifted, reversed or truncated copy of
  // the secret cannot compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return qor_crypto::device::DeviceRootSecret::from_bytes(bytes);
}

qor_crypto::ids::DeviceId device_id() {
  qor_crypto::ids::DeviceId id;
  id.bytes.fill(0x5D);
  return id;
}

qor_crypto::ids::FamilyId family_id() {
  qor_crypto::ids::FamilyId id;
  id.bytes.fill(0xF1);
  return id;
}

// Parts can be brace lists or Bytes values, so a literal head can stand before a filled body.
// Fills need parentheses: Bytes(32, 0x5D) is 32 equal bytes, while Bytes{32, 0x5D} would be just
// two.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes secret_pair() {
  auto secret = root_secret();
  return cat({{0x02, 0x58, 0x20}, Bytes(secret.bytes().begin(), secret.bytes().end())});
}
Bytes device_pair() { return cat({{0x03, 0x58, 0x20}, Bytes(32, 0x5D)}); }
const Bytes kVersionPair{0x01, 0x01};
const Bytes kTimePair{0x04, 0x1B, 0x00, 0x00, 0x01, 0x93, 0xBA, 0x74, 0x3C, 0x00};  // 1734000000000

// A device root item from its pairs.
Bytes root_map(std::uint8_t count, std::initializer_list<Bytes> pairs) {
  // The low five bits hold the pair count itself only up to 23, so count must stay below 24. It is
  // written as given and not compared with pairs.
  Bytes out{static_cast<std::uint8_t>(0xA0 | count)};
  for (const auto& p : pairs) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds n arrays, one inside the other: 0x81 opens an array of one element and 0x80 is an empty
// array. For n = 3 the result is 81 81 80, or 81 81 81 01 with the integer, which adds one more
// level. n must be at least 1, because n - 1 becomes an unsigned size.
Bytes nested_arrays(int n, bool innermost_holds_int) {
  Bytes out(static_cast<std::size_t>(n - 1), 0x81);
  out.push_back(innermost_holds_int ? 0x81 : 0x80);
  if (innermost_holds_int) out.push_back(0x01);
  return out;
}

}  // namespace

TEST(DeviceRootItem, EncodesToTheFixedBytesAndBack) {
  auto item = encode_device_root(root_secret(), device_id(), 1'734'000'000'000);
  Bytes bytes = to_vec(item);
  // One byte of map head, 2 for the version, 35 each for the secret and the device id, and 10 for
  // the time make 83.
  ASSERT_EQ(bytes.size(), 83u);
  EXPECT_EQ(bytes, root_map(4, {kVersionPair, secret_pair(), device_pair(), kTimePair}));
  EXPECT_EQ(item.capacity(), 90u);

  auto decoded = decode_device_root(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->secret, root_secret());
  EXPECT_EQ(decoded->device_id, device_id());
  EXPECT_EQ(decoded->created_ms, 1'734'000'000'000u);

  // Shortest heads for small times.
  EXPECT_EQ(to_vec(encode_device_root(root_secret(), device_id(), 23)).back(), 23);
  EXPECT_EQ(to_vec(encode_device_root(root_secret(), device_id(), 0)).size(), 75u);
}

// Each input carries the same secret and time as the normal item, in another spelling or with
// extra pairs. The decoder has to walk an unknown value to its exact end, or it would misread the
// next key.
TEST(DeviceRootItem, ReaderIsLenientWhereTheFormatAllows) {
  // Nesting is limited by levels, with the innermost value counted: 17 arrays with the last one
  // empty make 17 levels, and 16 tags plus their integer also make 17. The refusal test has the
  // neighbouring cases at 18.
  const std::pair<std::string, Bytes> accepted[] = {
      {"pairs in the order 4, 3, 2, 1",
       root_map(4, {kTimePair, device_pair(), secret_pair(), kVersionPair})},
      {"version as 18 01",
       root_map(4, {{0x01, 0x18, 0x01}, secret_pair(), device_pair(), kTimePair})},
      {"key written long",
       root_map(4, {{0x19, 0x00, 0x01, 0x01}, secret_pair(), device_pair(), kTimePair})},
      {"unknown key 0 and 9 skipped", root_map(6, {{0x00, 0x63, 'a', 'b', 'c'},
                                                   kVersionPair,
                                                   secret_pair(),
                                                   device_pair(),
                                                   kTimePair,
                                                   {0x09, 0xF9, 0x3C, 0x00}})},
      {"17 nested arrays skipped",
       root_map(5, {kVersionPair, secret_pair(), device_pair(), kTimePair,
                    cat({{0x09}, nested_arrays(17, false)})})},
      {"16 tags around an integer skipped",
       root_map(5, {kVersionPair, secret_pair(), device_pair(), kTimePair,
                    cat({{0x09}, Bytes(16, 0xC1), {0x05}})})},
      {"a map value with text that is not UTF-8",
       root_map(5, {kVersionPair,
                    secret_pair(),
                    device_pair(),
                    kTimePair,
                    {0x0A, 0xA1, 0x62, 0xFF, 0xFE, 0x20}})},
  };
  for (const auto& [name, bytes] : accepted) {
    auto decoded = decode_device_root(bytes);
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(decoded->secret, root_secret()) << name;
    EXPECT_EQ(decoded->created_ms, 1'734'000'000'000u) << name;
  }
}

TEST(DeviceRootItem, RefusesWhatIsNotAValidItem) {
  Bytes good = root_map(4, {kVersionPair, secret_pair(), device_pair(), kTimePair});
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes indefinite = good;
  indefinite[0] = 0xBF;
  // The two cuts end inside a value: 50 bytes leave 9 of the 32 device id bytes, which start at
  // offset 41, and dropping 3 bytes leaves 5 of the 8 time bytes. Eight 0xFF bytes give a length
  // or count of 2^64 - 1, so adding it to a position would wrap round, and a loop over it must
  // stop when the input runs out.
  const std::pair<std::string, Bytes> refused[] = {
      {"empty input", {}},
      {"empty map", {0xA0}},
      {"not a map", {0x84, 0x01, 0x02, 0x03, 0x04}},
      {"indefinite-length map", indefinite},
      {"key 2 twice",
       root_map(5, {kVersionPair, secret_pair(), secret_pair(), device_pair(), kTimePair})},
      {"version 2", root_map(4, {{0x01, 0x02}, secret_pair(), device_pair(), kTimePair})},
      {"missing key 4", root_map(3, {kVersionPair, secret_pair(), device_pair()})},
      {"missing version", root_map(3, {secret_pair(), device_pair(), kTimePair})},
      {"trailing byte", trailing},
      {"secret of 31 bytes", root_map(4, {kVersionPair, cat({{0x02, 0x58, 0x1F}, Bytes(31, 1)}),
                                          device_pair(), kTimePair})},
      {"secret of 33 bytes", root_map(4, {kVersionPair, cat({{0x02, 0x58, 0x21}, Bytes(33, 1)}),
                                          device_pair(), kTimePair})},
      {"secret as text", root_map(4, {kVersionPair, cat({{0x02, 0x78, 0x20}, Bytes(32, 'a')}),
                                      device_pair(), kTimePair})},
      {"time negative", root_map(4, {kVersionPair, secret_pair(), device_pair(), {0x04, 0x20}})},
      {"negative key",
       root_map(5, {kVersionPair, secret_pair(), device_pair(), kTimePair, {0x20, 0x00}})},
      {"text key",
       root_map(5, {kVersionPair, secret_pair(), device_pair(), kTimePair, {0x61, 'a', 0x00}})},
      {"device id cut short", Bytes(good.begin(), good.begin() + 50)},
      {"head cut short", Bytes(good.begin(), good.end() - 3)},
      {"18 nested arrays", root_map(5, {kVersionPair, secret_pair(), device_pair(), kTimePair,
                                        cat({{0x09}, nested_arrays(18, false)})})},
      {"17 nested arrays holding an integer",
       root_map(5, {kVersionPair, secret_pair(), device_pair(), kTimePair,
                    cat({{0x09}, nested_arrays(17, true)})})},
      {"17 tags", root_map(5, {kVersionPair, secret_pair(), device_pair(), kTimePair,
                               cat({{0x09}, Bytes(17, 0xC1), {0x05}})})},
      {"reserved additional information",
       root_map(5, {kVersionPair, secret_pair(), device_pair(), kTimePair, {0x09, 0xFC}})},
      {"skipped string past the end",
       root_map(5, {kVersionPair,
                    secret_pair(),
                    device_pair(),
                    kTimePair,
                    {0x09, 0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"huge array count",
       root_map(5, {kVersionPair,
                    secret_pair(),
                    device_pair(),
                    kTimePair,
                    {0x09, 0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"huge pair count", {0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01}},
  };
  for (const auto& [name, bytes] : refused) EXPECT_FALSE(decode_device_root(bytes)) << name;
}

TEST(RecoveryPendingItem, EncodesBothLengthsAndBack) {
  auto secret16 = *qor_crypto::recovery::RecoverySecret::from_bytes(Bytes(16, 0x33));
  Bytes item16 = to_vec(encode_recovery_pending(secret16, family_id()));
  EXPECT_EQ(item16,
            cat({{0xA3, 0x01, 0x01, 0x02, 0x50}, Bytes(16, 0x33), {0x03, 0x50}, Bytes(16, 0xF1)}));
  EXPECT_EQ(item16.size(), 39u);

  auto secret32 = *qor_crypto::recovery::RecoverySecret::from_bytes(Bytes(32, 0x44));
  auto encoded32 = encode_recovery_pending(secret32, family_id());
  // A 16-byte string has the single head byte 0x50, but 32 bytes need 0x58 0x20. That extra byte
  // and 16 more secret bytes take the item from 39 to 56.
  EXPECT_EQ(encoded32.size(), 56u);
  EXPECT_EQ(encoded32.capacity(), 60u);

  for (const auto& [secret, bytes] :
       {std::pair{secret16, item16}, std::pair{secret32, to_vec(encoded32)}}) {
    auto decoded = decode_recovery_pending(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->secret, secret);
    EXPECT_EQ(decoded->family_id, family_id());
  }
}

TEST(RecoveryPendingItem, RefusesWrongLengthsAndShapes) {
  Bytes fam = cat({{0x03, 0x50}, Bytes(16, 0xF1)});
  const std::pair<std::string, Bytes> refused[] = {
      {"secret of 24 bytes", cat({{0xA3, 0x01, 0x01, 0x02, 0x58, 0x18}, Bytes(24, 1), fam})},
      {"family id of 32 bytes",
       cat({{0xA3, 0x01, 0x01, 0x02, 0x50}, Bytes(16, 1), {0x03, 0x58, 0x20}, Bytes(32, 1)})},
      {"missing family id", cat({{0xA2, 0x01, 0x01, 0x02, 0x50}, Bytes(16, 1)})},
      {"version 0", cat({{0xA3, 0x01, 0x00, 0x02, 0x50}, Bytes(16, 1), fam})},
      {"empty map", {0xA0}},
      {"empty input", {}},
  };
  for (const auto& [name, bytes] : refused) EXPECT_FALSE(decode_recovery_pending(bytes)) << name;
  // Key 4 and up are passed over in this item.
  auto extra = cat({{0xA4, 0x01, 0x01, 0x04, 0x80, 0x02, 0x50}, Bytes(16, 1), fam});
  EXPECT_TRUE(decode_recovery_pending(extra));
}

// The cases lie on both sides of each change in argument width: up to 23 the value sits in the
// head byte, and above that it follows in 1, 2, 4 or 8 bytes. For example 23 is the single byte 17
// in hex, while 24 is 18 18.
TEST(ItemHead, IsShortestFormAtEveryBoundary) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {0xFFFFFFFF, "1affffffff"},
      {0x100000000, "1b0000000100000000"},
  };
  for (const auto& [arg, expected] : cases) {
    qor_crypto::SecretBytes out(16);
    head(out, 0, arg);
    EXPECT_EQ(to_hex(out.span()), expected) << arg;
    Reader r(out.span());
    auto h = r.read_head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->argument, arg);
    EXPECT_TRUE(r.at_end());
  }
  qor_crypto::SecretBytes bytes_head(4);
  head(bytes_head, 2, 32);
  EXPECT_EQ(to_hex(bytes_head.span()), "5820");
}
