// The backup messages: what the readers take and refuse, in their order,
// and what the writers put on the wire.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/cbor/decode.hpp"
#include "qor/library/core/library.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_transfer::msg {
namespace {

using qor_cbor::Array;
using qor_cbor::Bytes;
using qor_cbor::Negative;
using qor_cbor::Value;

// One repeated byte fills the hash, so different arguments give different hashes.
Hash32 hash_of(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// Sets offset and held whatever the code is, which lets a test see whether to_value holds back the
// ones that do not belong. preview keeps its default.
AnswerItem answer(std::string id, AnswerCode code, std::uint64_t offset = 0, Hash32 held = {}) {
  AnswerItem a;
  a.item_id = std::move(id);
  a.code = code;
  a.offset = offset;
  a.held = held;
  return a;
}

// A complete item with every required key, built by hand.
Map item_map(std::string id = "IMG-1") {
  // The optional keys 3, 5, 9, 10, 12 and 14 to 18 are left out. Tests add them or spoil a
  // required key through with, and rely on it replacing a key that is already there.
  return Map{}
      .with(1, std::move(id))
      .with(2, "IMG_0001.HEIC")
      .with(4, 1700000000000)
      .with(6, 0)
      .with(7, "heic")
      .with(8, false)
      .with(11, 1)
      .with(13, 1700000000123);
}

// Key 3 is left out, so a test that needs the last flag adds it.
Map page_of(Array items) { return Map{}.with(0, 20).with(1, 7).with(2, std::move(items)); }

// The full page holds 500 copies of one item, so this also shows that the reader accepts repeated
// item ids.
TEST(ManifestPage, ReadsAFullPageAndRefusesOneMoreBeforeLookingAtItems) {
  auto full = ManifestPage::from_map(page_of(Array(500, Value(item_map()))));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->items.size(), 500u);
  EXPECT_EQ(full->page, 7u);
  EXPECT_FALSE(full->last);
  // 501 items that are not even maps: the length decides first.
  EXPECT_EQ(ManifestPage::from_map(page_of(Array(501, Value(1)))).error(),
            MsgError::above_limit(2));
  // Key 2 before key 1: a page without either names key 2.
  EXPECT_EQ(ManifestPage::from_map(Map{}.with(0, 20)).error(), MsgError::missing(2));
  // The empty list passes, and only then is the page number missed: a page without items is valid.
  EXPECT_EQ(ManifestPage::from_map(Map{}.with(0, 20).with(2, Array{})).error(),
            MsgError::missing(1));
  // Key 3 has to be a real boolean; the integer 1 is not taken for true.
  EXPECT_EQ(ManifestPage::from_map(page_of(Array{}).with(3, 1)).error(), MsgError::wrong_type(3));
  EXPECT_TRUE(ManifestPage::from_map(page_of(Array{}).with(3, true))->last);
  // The first item is good and the second is not a map. The whole page fails, with the list's key
  // in the error.
  EXPECT_EQ(ManifestPage::from_map(page_of(Array{Value(item_map()), Value("x")})).error(),
            MsgError::wrong_type(2));
}

TEST(ManifestItem, KeysAreCheckedInOrderAndTheFirstFaultDecides) {
  // An empty error means that the map has to read; what names the row in a failure message. Most
  // rows change one key of a good item, so the error can come from that key alone.
  struct Case {
    const char* what;
    Map map;
    std::optional<MsgError> error;
  };
  const Case cases[] = {
      {"complete", item_map(), std::nullopt},
      {"256-byte item id", item_map(std::string(256, 'i')), std::nullopt},
      {"257-byte item id", item_map(std::string(257, 'i')), MsgError::above_limit(1)},
      {"255-byte file name", item_map().with(2, std::string(255, 'n')), std::nullopt},
      {"256-byte file name", item_map().with(2, std::string(256, 'n')), MsgError::above_limit(2)},
      {"key 8 absent",
       [] {
         // remove changes the map in place, so the lambda alters a copy and hands it over as the
         // row's value.
         auto m = item_map();
         m.remove(8);
         return m;
       }(),
       MsgError::missing(8)},
      {"key 8 an integer", item_map().with(8, 0), MsgError::wrong_type(8)},
      {"key 4 negative", item_map().with(4, Negative{0}), MsgError::wrong_type(4)},
      {"key 5 text", item_map().with(5, "-60"), MsgError::wrong_type(5)},
      {"33-byte hash", item_map().with(12, Bytes(33, 1)), MsgError::wrong_type(12)},
      {"31-byte hash", item_map().with(12, Bytes(31, 1)), MsgError::wrong_type(12)},
      {"33-character format", item_map().with(7, std::string(33, 'f')), MsgError::above_limit(7)},
      {"key 13 unsigned 2^63", item_map().with(13, std::uint64_t{1} << 63),
       MsgError::wrong_type(13)},
      {"key 18 negative", item_map().with(18, Negative{1}), MsgError::wrong_type(18)},
      // Two faults: the lower key in reading order wins.
      {"faults at 2 and 1", item_map(std::string(300, 'i')).with(2, 5), MsgError::above_limit(1)},
      {"faults at 13 and 8",
       [] {
         // Key 8 is read before key 13, so the missing boolean is reported and the text under 13
         // is never reached.
         auto m = item_map().with(13, "x");
         m.remove(8);
         return m;
       }(),
       MsgError::missing(8)},
      {"unknown keys", item_map().with(19, "later").with(40, Array{}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ManifestItem::from_value(c.map);
    if (c.error) {
      // This has to be an ASSERT: an expected that holds a value has no error to compare on the
      // next line.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    }
  }
}

TEST(ManifestItem, SignedAndDefaultedFieldsReadAsSent) {
  // Negative{n} stands for -1 - n, so 59 is -60 and 999 is -1000.
  auto it = ManifestItem::from_value(item_map().with(5, Negative{59}).with(13, Negative{999}));
  ASSERT_TRUE(it) << it.error();
  EXPECT_EQ(it->offset_min, -60);
  EXPECT_EQ(it->source_modified_ms, -1000);
  EXPECT_EQ(it->field_9, 0u);
  EXPECT_FALSE(it->hash);
  // 2^64 - 1 does not fit the signed member and is lowered to INT64_MAX, not refused.
  auto big = ManifestItem::from_value(item_map().with(4, ~std::uint64_t{0}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->taken_ms, INT64_MAX);

  // Every key written and read back alike, through the bytes.
  ManifestItem full = *it;
  // field_16 and field_17 stay empty, so the round trip also covers absent keys between present
  // ones.
  full.size = 123456;
  full.hash = hash_of(9);
  full.field_9 = 4;
  full.text_10 = "album";
  full.source_version = "v2";
  full.field_15 = 1;
  full.field_18 = 2;
  auto bytes = Value(full.to_value()).encode();
  auto again = ManifestItem::from_sealed_metadata(bytes);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, full);
  // An item is not a message by itself, so it has no type under key 0.
  EXPECT_EQ(full.to_value().get_u(0), nullptr);
}

TEST(ManifestItem, SealedMetadataThatIsNotOneMapIsWrongTypeOfKey2) {
  const Bytes not_cbor{0xff, 0x00};
  const Bytes array = Value(Array{Value(1)}).encode();
  // A complete item with one byte after it. The decoder has to refuse leftover bytes, or this
  // would read as a good item.
  Bytes trailing = Value(item_map()).encode();
  trailing.push_back(0);
  // No bytes at all are a fault as well, not an empty item.
  for (const Bytes& b : {not_cbor, array, trailing, Bytes{}}) {
    EXPECT_EQ(ManifestItem::from_sealed_metadata(b).error(), MsgError::wrong_type(2));
  }
  // A map that reads by the item's rules keeps its own key in the error.
  EXPECT_EQ(ManifestItem::from_sealed_metadata(Value(item_map().with(7, 1)).encode()).error(),
            MsgError::wrong_type(7));
}

TEST(ManifestAnswer, EachCodeCarriesOnlyItsOwnKeys) {
  struct Case {
    AnswerCode code;
    std::vector<std::uint64_t> keys;
  };
  const Case cases[] = {
      {AnswerCode::send, {1, 2}},         {AnswerCode::already_here, {1, 2, 4}},
      {AnswerCode::hash_needed, {1, 2}},  {AnswerCode::resume, {1, 2, 3}},
      {AnswerCode::no_room, {1, 2, 6}},   {AnswerCode::too_large, {1, 2, 6}},
      {AnswerCode::deleted_here, {1, 2}},
  };
  for (const Case& c : cases) {
    // Each answer gets an offset and a hash, whether its code uses them or not, so a key written
    // for the wrong code shows up in the list of keys.
    AnswerItem a = answer("id", c.code, 77, hash_of(3));
    const Map m = a.to_value();
    std::vector<std::uint64_t> keys;
    // The keys are compared in the order the map yields them, so the rows above list them in
    // ascending order.
    for (const auto& [k, v] : m) keys.push_back(*k.as_uint());
    EXPECT_EQ(keys, c.keys) << static_cast<int>(c.code);
    EXPECT_EQ(m.get_uint(2), static_cast<std::uint64_t>(c.code));
  }
  // Both refusals use key 6, and the number tells them apart: 30 for disk_full, 35 for too_large.
  EXPECT_EQ(answer("a", AnswerCode::no_room).to_value().get_uint(6), 30u);
  EXPECT_EQ(answer("a", AnswerCode::too_large).to_value().get_uint(6), 35u);
  EXPECT_EQ(answer("a", AnswerCode::resume, 512).to_value().get_uint(3), 512u);
  // Key 5 only ever true.
  AnswerItem wants = answer("a", AnswerCode::send);
  wants.preview = true;
  EXPECT_EQ(wants.to_value().get_bool(5), true);

  // The page number and the two items go in by position; the answer has to carry the same page
  // number under key 1.
  const Map page = ManifestAnswer{3, {wants, answer("b", AnswerCode::hash_needed)}}.to_map();
  EXPECT_EQ(page.get_uint(0), 21u);
  EXPECT_EQ(page.get_uint(1), 3u);
  EXPECT_EQ(page.get_array(2)->size(), 2u);
}

TEST(BackupMessages, FileStreamsAndSessionEnds) {
  const FileHeader h{"IMG-1", part_kind::preview_1600, 10, 100, hash_of(1)};
  EXPECT_EQ(*FileHeader::from_map(h.to_map()), h);
  // The photo hash is optional, yet one of 31 bytes is an error and is not treated as absent.
  EXPECT_EQ(FileHeader::from_map(h.to_map().with(5, Bytes(31, 0))).error(),
            MsgError::wrong_type(5));
  // The offset under key 3 is the only required key left out.
  EXPECT_EQ(FileHeader::from_map(Map{}.with(0, 23).with(1, "x").with(2, 1).with(4, 1)).error(),
            MsgError::missing(3));

  // Part kind 3 decodes: the session, not the reader, refuses it.
  const FileDone d{"IMG-1", 3, hash_of(2), 100};
  EXPECT_EQ(*FileDone::from_map(d.to_map()), d);
  // Keys 3 and 4 are both absent; the hash under 3 is read first.
  EXPECT_EQ(FileDone::from_map(Map{}.with(0, 24).with(1, "x").with(2, 1)).error(),
            MsgError::missing(3));

  // One expectation is given and the other is not, so the absent one has to stay empty while the
  // first reads 40.
  auto start = SessionStart::from_map(Map{}.with(0, 16).with(1, 1).with(2, 40));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->expected_items, 40u);
  EXPECT_FALSE(start->expected_bytes);
  EXPECT_EQ(SessionStart::from_map(Map{}.with(0, 16)).error(), MsgError::missing(1));

  auto end = SessionEnd::from_map(Map{}.with(0, 30).with(2, 1).with(3, 2).with(4, 3));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->complete());
  // Only key 5 is added to the end that was complete a line above, so that key alone makes
  // complete() false.
  EXPECT_FALSE(SessionEnd::from_map(end->to_map().with(5, 1))->complete());
  // Keys 2 to 4 are missing too, but key 1 is read first and its wrong kind decides.
  EXPECT_EQ(SessionEnd::from_map(Map{}.with(0, 30).with(1, "x")).error(), MsgError::wrong_type(1));

  auto report = HashReport::from_map(
      Map{}.with(0, 22).with(1, Array{Value(HashReportItem{"a", hash_of(5), 9}.to_value())}));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->items[0].hash, hash_of(5));
  // The items are not maps, yet the error is the length: 501 is one above the limit.
  EXPECT_EQ(HashReport::from_map(Map{}.with(0, 22).with(1, Array(501, Value(1)))).error(),
            MsgError::above_limit(1));
  EXPECT_EQ(HashReport::from_map(Map{}.with(0, 22).with(1, Array{Value(1)})).error(),
            MsgError::wrong_type(1));
}

TEST(BackupMessages, NoticesCarryTheirFlagsOnlyWhenTrue) {
  // The same struct is written under two message types. The first pass has already_held false and
  // must leave key 4 out; the second has it true.
  Stored s{"IMG-1", part_kind::original, hash_of(4), false, 1234};
  const Map backup = s.to_map(kind::stored_backup);
  EXPECT_EQ(backup.get_uint(0), 25u);
  EXPECT_EQ(backup.get_u(4), nullptr);
  s.already_held = true;
  const Map carry = s.to_map(kind::stored_carry);
  EXPECT_EQ(carry.get_uint(0), 26u);
  EXPECT_EQ(carry.get_bool(4), true);

  // The advice has to reach the wire as the number 3 under key 4, apart from the refusal code 4
  // under key 3.
  const Map refused = FileRefused{"IMG-1", 2, 4, retry::never}.to_map();
  EXPECT_EQ(refused.get_uint(0), 27u);
  EXPECT_EQ(refused.get_uint(3), 4u);
  EXPECT_EQ(refused.get_uint(4), 3u);
}

TEST(Recheck, LongListsGoOutAsSlicesOfTenThousand) {
  qor_library::core::RecheckLists lists;
  for (std::uint32_t i = 0; i < 25000; ++i) {
    Hash32 h;
    // The counter is spread over three bytes, high byte first, so all 25000 hashes differ: i = 300
    // gives 0, 1, 44. The first byte stays 0 for every i here, so none equals a deleted hash,
    // which starts at 0xf0 or above.
    h.bytes[0] = static_cast<std::uint8_t>(i >> 16);
    h.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    h.bytes[2] = static_cast<std::uint8_t>(i);
    lists.missing.push_back(h);
  }
  lists.deleted = {hash_of(0xf0), hash_of(0xf1), hash_of(0xf2)};
  std::vector<Map> out;
  for (auto& m : lists.messages(kRecheckPerList)) {
    out.push_back(Recheck{std::move(m.missing), std::move(m.deleted), m.more}.to_map());
  }
  ASSERT_EQ(out.size(), 3u);
  // 25000 is cut into 10000, 10000 and 5000. The three deleted hashes fit in the first message,
  // and the later ones still carry key 2 with an empty list.
  const std::size_t missing[] = {10000, 10000, 5000};
  const std::size_t deleted[] = {3, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].get_uint(0), 34u);
    EXPECT_EQ(out[i].get_array(1)->size(), missing[i]);
    EXPECT_EQ(out[i].get_array(2)->size(), deleted[i]);
    // more is true on the first two messages. On the last one key 3 is absent, so get_bool gives
    // an empty optional and not false.
    EXPECT_EQ(out[i].get_bool(3), i < 2 ? std::optional<bool>(true) : std::nullopt);
  }
  // The last slice has to end with the last hash of the input, which shows that the tail was not
  // lost in the cutting.
  EXPECT_EQ(out[2].get_array(1)->back(), Value(lists.missing.back().bytes));
  // Nothing to recheck is still one message with two empty lists.
  const Map empty = Recheck{}.to_map();
  // The arrow reads through the result of get_array, so both keys have to be present even though
  // their lists are empty.
  EXPECT_TRUE(empty.get_array(1)->empty());
  EXPECT_TRUE(empty.get_array(2)->empty());
}

}  // namespace
}  // namespace qor_transfer::msg
