// Building and signing entries, and what the signature covers.

#include <gtest/gtest.h>

#include "../support/signed_entries.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_record::entry {
namespace {

using qor_cbor::Map;
using qor_cbor::Value;
using testing::kWall;
using testing::TestSigner;

// A first entry, so prev stays empty; a test that raises seq has to set prev as well, or signing
// refuses the entry.
UnsignedEntry unsigned_entry(const TestSigner& s, Map body = Map{}.with(0, "Grandma's laptop")) {
  UnsignedEntry u;
  u.body = std::move(body);
  u.family = testing::test_family();
  u.author = s.id();
  u.seq = 1;
  u.hlc = {kWall, 3};
  u.type = 5;
  return u;
}

// The body padding that makes the signed entry exactly `size` bytes.
Map padded_body(const TestSigner& s, std::size_t size) {
  std::size_t pad = 0;
  // The length head of the padding grows with it, so one step is not enough. From pad 0 the first
  // pass adds the whole gap; for 65536 bytes the head then takes three bytes instead of one, the
  // second pass finds the entry 2 bytes too long and takes 2 off, and later passes add 0.
  for (int i = 0; i < 4; ++i) {
    UnsignedEntry u = unsigned_entry(s, Map{}.with(0, std::vector<std::uint8_t>(pad)));
    // 64 signature bytes behind a two-byte head, and the key 8.
    const std::size_t now = Value(u.envelope()).encode().size() + 1 + 2 + 64;
    // When now is larger than size the unsigned difference wraps around, and adding it still
    // lowers pad by the right amount. The map's own head stays one byte when the signature pair
    // joins, so it needs no correction.
    pad += size - now;
  }
  return Map{}.with(0, std::vector<std::uint8_t>(pad));
}

TEST(EntrySign, RoundTripsThroughBytes) {
  TestSigner s(1);
  UnsignedEntry u = unsigned_entry(s);
  auto e = u.sign(s);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(e->signature_valid());
  // The signed payload is the entry without key 8, since a signature cannot cover itself.
  EXPECT_EQ(e->signed_payload(), Value(u.envelope()).encode());

  auto again = Entry::decode(e->bytes());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->hash(), e->hash());
  EXPECT_EQ(again->hash(), crypto::blake3_256(e->bytes()));
  EXPECT_EQ(again->family(), u.family);
  EXPECT_EQ(again->author(), u.author);
  EXPECT_EQ(again->seq(), 1u);
  EXPECT_FALSE(again->prev().has_value());
  EXPECT_EQ(again->hlc(), u.hlc);
  EXPECT_EQ(again->type(), 5u);
  EXPECT_EQ(again->body(), u.body);
  EXPECT_TRUE(again->signature_valid());

  // The next entry names this one.
  UnsignedEntry next = unsigned_entry(s);
  next.seq = 2;
  // The link is the hash of the complete previous entry, signature included, so a chain fixes the
  // signatures of its earlier entries too.
  next.prev = e->hash();
  auto e2 = next.sign(s);
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e2->prev(), e->hash());
  // The payload cut from the bytes is the envelope's own encoding, with a
  // prev (nine pairs) as without one (eight).
  EXPECT_EQ(e2->signed_payload(), Value(next.envelope()).encode());
  EXPECT_TRUE(e2->signature_valid());
}

TEST(EntrySign, ForeignSignerFailsBeforeSigning) {
  TestSigner author(1);
  TestSigner other(2);
  auto e = unsigned_entry(author).sign(other);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), BuildError::Kind::foreign_signer);
  EXPECT_EQ(e.error().message(), "the signing key is not the entry's author");
  // The signer was never called: the author is compared with the signer's id first, so no
  // signature is made for somebody else's entry.
  EXPECT_EQ(other.signs, 0);
}

TEST(EntrySign, PassesTheSignersFailureOn) {
  TestSigner s(1);
  s.fail = true;
  auto e = unsigned_entry(s).sign(s);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), "signing_failed");
  EXPECT_EQ(e.error().message(), "signing failed: the key is locked");
}

// Signing holds its result to the rules of decoding and passes the reader's refusal on inside its
// own text. The size is tried at the limit of 65536, which passes, and at one byte more.
TEST(EntrySign, MakesNoEntryThatReadersWouldRefuse) {
  TestSigner s(1);
  auto exact = unsigned_entry(s, padded_body(s, kMaxEntryBytes)).sign(s);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->bytes().size(), kMaxEntryBytes);

  auto over = unsigned_entry(s, padded_body(s, kMaxEntryBytes + 1)).sign(s);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "the new entry would be refused by readers: entry of 65537 bytes, more than 65536");

  // seq 2 without prev is refused by readers too.
  UnsignedEntry no_prev = unsigned_entry(s);
  no_prev.seq = 2;
  auto bad = no_prev.sign(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().message(),
      "the new entry would be refused by readers: malformed entry: prev must be present exactly "
      "when seq > 1");
}

TEST(EntrySign, UnknownKeysStayUnderTheSignature) {
  TestSigner s(1);
  // Signed by hand, because an UnsignedEntry has no field for key 9. The key must be added before
  // the signature is made, or it would not be covered.
  Map m = unsigned_entry(s).envelope().with(9, "from a later version");
  auto sig = s.sign(crypto::Purpose::log_entry, Value(m).encode());
  ASSERT_TRUE(sig.has_value());
  auto e = Entry::decode(Value(m.with(8, *sig)).encode());
  // Unlike envelopes, entries accept an unknown key below 32 and keep it in the map, so that the
  // signature can still be checked.
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(*e->map().get_text(9), "from a later version");
  EXPECT_TRUE(e->signature_valid());

  // Dropping the key the reader does not know breaks the signature.
  Map stripped = e->map();
  stripped.remove(9);
  auto without = Entry::decode(Value(stripped).encode());
  // The stripped entry still decodes; only the signature check shows that something was taken out.
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->signature_valid());
}

TEST(EntrySign, EveryChangedByteBreaksHashOrDecoding) {
  TestSigner s(1);
  auto e = unsigned_entry(s).sign(s);
  ASSERT_TRUE(e.has_value());
  const std::vector<std::uint8_t> good(e->bytes().begin(), e->bytes().end());
  // The signature is the last 64 bytes; flip one bit in every byte before it.
  int decoded = 0;
  // Written as i + 64 < size because size - 64 would wrap around for an entry shorter than that.
  for (std::size_t i = 0; i + 64 < good.size(); ++i) {
    std::vector<std::uint8_t> bad = good;
    bad[i] ^= 0x01;
    auto changed = Entry::decode(bad);
    // Some flips damage the CBOR or a field's type and are refused, which is a right outcome too.
    if (!changed) continue;
    ++decoded;
    EXPECT_NE(changed->hash(), e->hash()) << "byte " << i;
    EXPECT_FALSE(changed->signature_valid()) << "byte " << i;
  }
  // Guards the loop: if nearly all flips were refused, the two checks above would hardly have run.
  EXPECT_GT(decoded, 20);
}

TEST(EntrySign, SignatureOfAnotherPurposeIsNotValid) {
  TestSigner s(1);
  Map m = unsigned_entry(s).envelope();
  // The signed bytes are the ones a real entry would sign and only the purpose differs, so the
  // signature fails on the purpose alone. A certificate's signature cannot be reused for a log
  // entry.
  auto sig = s.sign(crypto::Purpose::member_cert, Value(m).encode());
  ASSERT_TRUE(sig.has_value());
  auto e = Entry::decode(Value(m.with(8, *sig)).encode());
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->signature_valid());
}

}  // namespace
}  // namespace qor_record::entry
