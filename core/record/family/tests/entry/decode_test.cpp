// Decoding entries: the order of the checks and the exact refusal texts.

#include <gtest/gtest.h>

#include <functional>

#include "../support/signed_entries.hpp"
#include "qor/cbor/value.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_record::entry {
namespace {

using qor_cbor::Map;
using qor_cbor::Value;
using testing::encode;

// An entry map with every field right; the signature is not looked at.
Map valid_map(std::uint64_t seq = 1) {
  // The family id, prev and signature stay all zero here, and the tests still reach the field
  // checks, so decoding asks only for their presence and length.
  std::array<std::uint8_t, 16> family{};
  std::array<std::uint8_t, 32> author{};
  std::array<std::uint8_t, 32> prev{};
  std::array<std::uint8_t, 64> sig{};
  // A value other than zero lets ReadsEveryField tell a decoded author from one that was left at
  // zero.
  author.fill(7);
  return Map{}
      .with(0, 1u)
      .with(1, family)
      .with(2, author)
      .with(3, seq)
      .with_opt(4, seq > 1 ? std::optional(prev) : std::nullopt)
      .with(5, Value::array({Value(testing::kWall), Value(0u)}))
      .with(6, 12u)
      .with(7, Map{}.with(0, "x"))
      .with(8, sig);
}

// The map is built by a call inside the loop, so the lambdas may refer to local helpers as long as
// those outlive the loop. The message is only the part behind "malformed entry: ", which the loop
// puts in front.
struct MalformedCase {
  const char* name;
  std::function<Map()> map;
  const char* message;
};

// Each case but the last changes one field of a map that is otherwise right, so the refusal can
// only come from that field. The last one breaks two fields to pin down which is reported.
TEST(EntryDecode, RefusesEachMalformedFieldWithItsText) {
  // The map comes in by value, so a case changes its own copy. Keys 0 to 8 may already be there,
  // so the cases rely on insert replacing the old value.
  const auto with = [](Map m, std::uint64_t k, Value v) {
    m.insert(k, std::move(v));
    return m;
  };
  const auto without = [](Map m, std::uint64_t k) {
    m.remove(k);
    return m;
  };
  // The rule for prev is tested from both sides: present at seq 1 and absent at seq 2. The case of
  // 31 bytes starts from valid_map(2), where a prev belongs, so that only its length is wrong.
  const std::vector<MalformedCase> cases = {
      {"version missing", [&] { return without(valid_map(), 0); }, "envelope key 0 missing"},
      {"version as text", [&] { return with(valid_map(), 0, "1"); },
       "envelope key 0 has the wrong type"},
      {"family missing", [&] { return without(valid_map(), 1); }, "envelope key 1 missing"},
      {"family of 15 bytes", [&] { return with(valid_map(), 1, std::array<std::uint8_t, 15>{}); },
       "envelope key 1 has the wrong type"},
      {"author of 33 bytes", [&] { return with(valid_map(), 2, std::array<std::uint8_t, 33>{}); },
       "envelope key 2 has the wrong type"},
      {"seq missing", [&] { return without(valid_map(), 3); }, "envelope key 3 missing"},
      {"seq negative", [&] { return with(valid_map(), 3, -1); },
       "envelope key 3 has the wrong type"},
      {"seq 0", [&] { return with(valid_map(), 3, 0u); }, "seq is 0"},
      {"seq 1 with prev", [&] { return with(valid_map(1), 4, std::array<std::uint8_t, 32>{}); },
       "prev must be present exactly when seq > 1"},
      {"seq 2 without prev", [&] { return without(valid_map(2), 4); },
       "prev must be present exactly when seq > 1"},
      {"prev of 31 bytes", [&] { return with(valid_map(2), 4, std::array<std::uint8_t, 31>{}); },
       "envelope key 4 has the wrong type"},
      {"hlc missing", [&] { return without(valid_map(), 5); }, "envelope key 5 missing"},
      {"hlc counter of 33 bits",
       [&] {
         // 4294967296 is 2^32, one more than a 32-bit counter holds. AcceptsTheLargestCounter
         // covers the value just below it.
         return with(valid_map(), 5, Value::array({Value(5u), Value(4294967296u)}));
       },
       "envelope key 5 has the wrong type"},
      {"hlc of one item", [&] { return with(valid_map(), 5, Value::array({Value(5u)})); },
       "envelope key 5 has the wrong type"},
      {"type as text", [&] { return with(valid_map(), 6, "12"); },
       "envelope key 6 has the wrong type"},
      {"body missing", [&] { return without(valid_map(), 7); }, "envelope key 7 missing"},
      {"body as array", [&] { return with(valid_map(), 7, Value::array({})); },
       "envelope key 7 has the wrong type"},
      {"sig missing", [&] { return without(valid_map(), 8); }, "envelope key 8 missing"},
      {"sig of 63 bytes", [&] { return with(valid_map(), 8, std::array<std::uint8_t, 63>{}); },
       "envelope key 8 has the wrong type"},
      // The first failing field decides: key 1 is read before seq.
      {"family and seq both wrong", [&] { return with(with(valid_map(), 1, "f"), 3, 0u); },
       "envelope key 1 has the wrong type"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Entry::decode(encode(c.map()));
    // This has to stop the test, since the lines below read error(), which a result holding an
    // entry does not have.
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), DecodeError::Kind::malformed);
    EXPECT_EQ(e.error().message(), std::string("malformed entry: ") + c.message);
    // A malformed field always counts as check S2 here; an entry that is too large fails S1, and a
    // newer version has no check at all.
    EXPECT_EQ(e.error().check(), Check::S2);
  }
}

TEST(EntryDecode, RefusesBytesThatAreNoMap) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // 0x18 0x17 is the number 23 in two bytes where 0x17 alone would do. 0x82 0x01 0x02 is the array
  // [1, 2]. 0xA1 0x00 0x01 is the complete map {0: 1}, so the fourth byte, at offset 3, is the one
  // left over.
  const std::vector<Case> cases = {
      {{}, "malformed entry: no bytes"},
      {{0x18, 0x17},
       "malformed entry: not deterministic CBOR at byte 0: a number or length is not in its "
       "shortest form"},
      {{0x82, 0x01, 0x02}, "malformed entry: not a CBOR map"},
      {{0xA1, 0x00, 0x01, 0x00},
       "malformed entry: not deterministic CBOR at byte 3: bytes follow the value"},
  };
  for (const Case& c : cases) {
    auto e = Entry::decode(c.bytes);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.message);
  }
}

// Together with the 33-bit case above this fixes the limit: 4294967295 is 2^32 - 1 and must pass.
TEST(EntryDecode, AcceptsTheLargestCounter) {
  Map m = valid_map();
  m.insert(5, Value::array({Value(5u), Value(4294967295u)}));
  auto e = Entry::decode(encode(m));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->hlc(), (hlc::Hlc{5, 4294967295u}));
}

TEST(EntryDecode, SizeIsCheckedBeforeAnythingElse) {
  // Not CBOR at all, yet refused for its size alone.
  std::vector<std::uint8_t> big(kMaxEntryBytes + 1, 0xFF);
  auto e = Entry::decode(big);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), DecodeError::Kind::too_large);
  EXPECT_EQ(e.error().code(), "too_large");
  EXPECT_EQ(e.error().check(), Check::S1);
  // The numbers are written out, so a change of kMaxEntryBytes makes this line fail until the text
  // is changed too.
  EXPECT_EQ(e.error().message(), "entry of 65537 bytes, more than 65536");
}

// The version is looked at before the rest is held to the format. Bytes that would be malformed in
// version 1 are therefore reported as a newer version, which is how a reader can tell unknown data
// from broken data.
TEST(EntryDecode, ReportsNewerVersionsFromTheFirstBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t version;
    // Filled only if the rest of the entry can be read and its key 3 holds an unsigned number;
    // otherwise the refusal carries the version alone.
    std::optional<std::uint64_t> seq;
  };
  // The second with for key 0 or 3 replaces the value valid_map put there, so these entries differ
  // from a right one only in version and seq.
  std::vector<std::uint8_t> readable = encode(valid_map(1).with(0, 2u).with(3, 9u));
  std::vector<std::uint8_t> version0 = encode(valid_map(1).with(0, 0u));
  std::vector<std::uint8_t> seq_text = encode(valid_map(1).with(0, 2u).with(3, "nine"));
  // In the last case 0xB8 0x20 opens a map of 32 pairs, 0x00 is its first key and 0x19 0x01 0x00
  // is the number 256. The bytes end there, so the version is known but no seq. Version 0 takes
  // the same path as the higher ones.
  const std::vector<Case> cases = {
      // A nine-key map whose version is 2 followed by bytes no reader knows.
      {"version 2, unreadable rest", {0xA9, 0x00, 0x02, 0xFF, 0xFF}, 2, std::nullopt},
      {"version 2, readable rest", readable, 2, 9},
      {"version 0", version0, 0, 1},
      {"seq not a number", seq_text, 2, std::nullopt},
      // The probe does not ask for the shortest form of the version.
      {"long-form version", {0xA1, 0x00, 0x1B, 0, 0, 0, 0, 0, 0, 0, 3}, 3, std::nullopt},
      {"two-byte map head", {0xB8, 0x20, 0x00, 0x19, 0x01, 0x00}, 256, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Entry::decode(c.bytes);
    ASSERT_FALSE(e.has_value());
    // The message is printed on failure because a wrong kind here usually means that a later check
    // ran before the version was looked at.
    ASSERT_EQ(e.error().kind(), DecodeError::Kind::newer_version) << e.error().message();
    EXPECT_EQ(e.error().version(), c.version);
    EXPECT_EQ(e.error().seq(), c.seq);
    EXPECT_EQ(e.error().check(), std::nullopt);
    EXPECT_EQ(e.error().message(),
              "entry of format version " + std::to_string(c.version) + ", written by a newer app");
  }
}

TEST(EntryDecode, ReadsEveryField) {
  // Seq 2 is used because only then may the entry carry a prev, which is read below.
  Map m = valid_map(2);
  auto bytes = encode(m);
  auto e = Entry::decode(bytes);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->seq(), 2u);
  EXPECT_EQ(e->type(), 12u);
  EXPECT_EQ(e->author().bytes[0], 7);
  ASSERT_TRUE(e->prev().has_value());
  EXPECT_EQ(e->hlc(), (hlc::Hlc{testing::kWall, 0}));
  EXPECT_EQ(*e->body().get_text(0), "x");
  // The hash covers the whole encoding, signature included, and not just the signed part.
  EXPECT_EQ(e->hash(), crypto::blake3_256(bytes));
  EXPECT_TRUE(std::ranges::equal(e->bytes(), bytes));
  // Copies share the bytes.
  Entry copy = *e;
  EXPECT_EQ(copy.shared_bytes().get(), e->shared_bytes().get());
}

}  // namespace
}  // namespace qor_record::entry
