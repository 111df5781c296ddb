// The replica messages: items and buckets on the wire, the limits of every
// list, and what the readers refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica_msg {
namespace {

using qor_cbor::Array;
using qor_cbor::Negative;

// All 32 bytes are the same, so one small number names a hash: equal numbers give equal hashes,
// and hashes sort in the order of their numbers.
Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// The number changes the hash, size and path but not the owner or capture time, so all samples
// fall into the same year bucket. Coordinates, device, width, height and duration stay unset.
ReplicaItem sample(std::uint8_t n = 1) {
  ReplicaItem it;
  it.hash = filled(n);
  it.size = 1000 + n;
  it.rel_path = "Anna/2024/IMG_" + std::to_string(n) + ".JPG";
  qor_record::ids::PersonId p;
  p.bytes.fill(9);
  it.person = p;
  it.capture_ms = 1700000000000;
  it.capture_offset_min = 120;
  it.media = 1;
  it.previews = 3;
  it.mtime_ms = 1700000000500;
  return it;
}

// Lists keys in the map's own order, so comparing the result checks order as well as presence. It
// dereferences as_uint unchecked and fits only maps whose keys are all unsigned integers.
std::vector<std::uint64_t> keys_of(const Map& m) {
  std::vector<std::uint64_t> keys;
  for (const auto& [k, v] : m) keys.push_back(*k.as_uint());
  return keys;
}

TEST(ReplicaItem, WritesTheRequiredKeysEvenWhenNothingIsKnown) {
  ReplicaItem bare;
  bare.hash = filled(2);
  bare.rel_path = "a.jpg";
  bare.mtime_ms = -7;
  bare.capture_ms = -1;
  bare.capture_local = "2024-01-01";
  const Map m = item_to_value(bare);
  // These eight keys are written whatever the item holds; 6, 8, 9, 11, 12 and 13 appear only when
  // their value is set.
  EXPECT_EQ(keys_of(m), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 7, 10, 15}));
  EXPECT_EQ(*m.get_bytes(4), Bytes(16, 0));
  EXPECT_EQ(m.get_uint(5), 0u);
  EXPECT_EQ(m.get_uint(15), 0u);
  auto back = item_from_value(Value(m));
  ASSERT_TRUE(back) << back.error();
  // The zero owner, the local capture text and the negative times do not come back, so this item
  // is checked field by field and not with ==.
  EXPECT_FALSE(back->person);
  EXPECT_FALSE(back->capture_local);
  EXPECT_EQ(back->mtime_ms, 0);

  ReplicaItem full = sample();
  full.coords = std::pair<std::int64_t, std::int64_t>(-338000000, -1);
  full.capture_offset_min = -720;
  qor_record::ids::DeviceId dev;
  dev.bytes.fill(4);
  full.source_device = dev;
  full.width = 4294967295u;
  full.height = 1;
  full.duration_ms = 5;
  const Map fm = item_to_value(full);
  // CBOR stores a negative number n as -1 - n, so -720 is held as 719.
  EXPECT_EQ(fm.get_u(6)->as_negative(), 719u);
  EXPECT_EQ(*item_from_value(Value(fm)), full);
}

// Each bad case breaks one thing in a good item, except the two that also drop the hash: there two
// faults compete, and the expected error shows which key is read first.
TEST(ReplicaItem, ReadsKeysInItsOrderAndChecksWidths) {
  const Map good = item_to_value(sample());
  struct Case {
    const char* what;
    Map map;
    std::optional<MsgError> error;
  };
  // Works on a copy, so no case affects another.
  auto without = [&](std::uint64_t key) {
    Map m = good;
    m.remove(key);
    return m;
  };
  const Case cases[] = {
      {"good", good, std::nullopt},
      {"path 4096", Map(good).with(3, std::string(4096, 'p')), std::nullopt},
      {"path 4097", Map(good).with(3, std::string(4097, 'p')), MsgError::above_limit(3)},
      {"no key 3", without(3), MsgError::missing(3)},
      {"15-byte owner", Map(good).with(4, Bytes(15, 1)), MsgError::wrong_type(4)},
      {"coords of three", Map(good).with(9, Array{Value(1), Value(2), Value(3)}),
       MsgError::wrong_type(9)},
      {"coords text", Map(good).with(9, Array{Value(1), Value("2")}), MsgError::wrong_type(9)},
      {"coords beyond 64 bits", Map(good).with(9, Array{Value(1), Value(Negative{~0ull})}),
       MsgError::wrong_type(9)},
      // Owner and coordinates come first: they decide over a missing hash.
      {"bad owner, no hash", without(1).with(4, 1), MsgError::wrong_type(4)},
      {"bad coords, no hash", without(1).with(9, 1), MsgError::wrong_type(9)},
      {"no hash", without(1), MsgError::missing(1)},
      {"capture above 2^63-1", Map(good).with(5, ~0ull), MsgError::wrong_type(5)},
      {"offset beyond 32 bits", Map(good).with(6, std::int64_t{1} << 31), MsgError::wrong_type(6)},
      {"offset -2^31", Map(good).with(6, -(std::int64_t{1} << 31)), std::nullopt},
      {"media 255", Map(good).with(7, 255), std::nullopt},
      {"media 256", Map(good).with(7, 256), MsgError::wrong_type(7)},
      {"31-byte device", Map(good).with(8, Bytes(31, 0)), MsgError::wrong_type(8)},
      {"width 2^32", Map(good).with(11, std::uint64_t{1} << 32), MsgError::wrong_type(11)},
      {"negative height", Map(good).with(12, -1), MsgError::wrong_type(12)},
      {"no mtime", without(15), MsgError::missing(15)},
      {"key 14 and unknown keys", Map(good).with(14, "x").with(40, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = item_from_value(Value(c.map));
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      // The message is built only when the check fails, so error() is not called on a result that
      // holds a value.
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    }
  }
  EXPECT_FALSE(item_from_value(Value(1)));
}

// The limits are tried from both sides where it matters: a list of exactly the maximum reads, and
// one more element is refused.
TEST(ReplicaMessages, ListsAreRefusedOverTheirLimits) {
  const Value item(item_to_value(sample()));
  EXPECT_EQ(ListPage::from_map(Map{}.with(0, 21).with(1, Array(2000, item)))->items.size(), 2000u);
  // The elements are plain numbers and would be refused as items, so getting above_limit shows
  // that the count is checked before any element is read.
  EXPECT_EQ(ListPage::from_map(Map{}.with(0, 21).with(1, Array(2001, Value(1)))).error(),
            MsgError::above_limit(1));
  Map no_path = item_to_value(sample(2));
  no_path.remove(3);
  // The fault sits in the second of three items, yet the whole page is refused, with the key of
  // the item's own map.
  EXPECT_EQ(
      ListPage::from_map(Map{}.with(0, 21).with(1, Array{item, Value(no_path), item})).error(),
      MsgError::missing(3));
  EXPECT_EQ(ListPage::from_map(Map{}.with(0, 21).with(1, Array{item, Value(1)})).error(),
            MsgError::wrong_type(1));

  const Bucket b{{{}, 2024, 5}, 1, 10, filled(3)};
  const Value bv(bucket_to_value(b));
  EXPECT_EQ(Inventory::from_map(Map{}.with(0, 19).with(1, 2).with(2, Array(5000, bv)).with(4, 1))
                ->buckets.size(),
            5000u);
  EXPECT_EQ(
      Inventory::from_map(Map{}.with(0, 19).with(1, 2).with(2, Array(5001, bv)).with(4, 1)).error(),
      MsgError::above_limit(2));
  // Keys 1 and 2 suit a need item and a stored entry alike, so the same value also serves the
  // Stored check below.
  const Value need_item(Map{}.with(1, Bytes(32, 1)).with(2, 1));
  EXPECT_TRUE(Need::from_map(Map{}.with(0, 22).with(1, Array(500, need_item))));
  EXPECT_EQ(Need::from_map(Map{}.with(0, 22).with(1, Array(501, need_item))).error(),
            MsgError::above_limit(1));
  const Value key(bucket_key_to_value(b.key));
  EXPECT_EQ(ListRequest::from_map(Map{}.with(0, 20).with(1, Array(5001, key))).error(),
            MsgError::above_limit(1));
  EXPECT_EQ(
      ConfirmQuery::from_map(Map{}.with(0, 26).with(1, Array(501, Value(Bytes(32, 0))))).error(),
      MsgError::above_limit(1));
  // The held list is present and empty, so the error can only come from key 2.
  EXPECT_EQ(ConfirmAnswer::from_map(
                Map{}.with(0, 27).with(1, Array{}).with(2, Array(501, Value(Bytes(32, 0)))))
                .error(),
            MsgError::above_limit(2));
  EXPECT_EQ(Stored::from_map(Map{}.with(0, 25).with(1, Array(501, need_item)).with(2, 1)).error(),
            MsgError::above_limit(1));

  // Adds the type and the required scope, so each case below states only the key it is about.
  auto start = [](Map m) { return ReplicaStart::from_map(m.with(0, 16).with(1, 5)); };
  EXPECT_EQ(start(Map{}.with(3, Array(501, Value(Bytes(32, 0))))).error(),
            MsgError::above_limit(3));
  // Both limits are reached at once: 1000 texts of 256 bytes each.
  EXPECT_TRUE(start(Map{}.with(2, Array(1000, Value(std::string(256, 'a'))))));
  // Too many texts and one text that is too long give the same error, above_limit(2).
  EXPECT_EQ(start(Map{}.with(2, Array(1001, Value("a")))).error(), MsgError::above_limit(2));
  EXPECT_EQ(start(Map{}.with(2, Array{Value(std::string(257, 'a'))})).error(),
            MsgError::above_limit(2));
  EXPECT_EQ(start(Map{}.with(2, Array{Value(1)})).error(), MsgError::wrong_type(2));

  EXPECT_EQ(
      bucket_key_from_value(Map{}.with(1, Bytes(16, 0)).with(2, std::uint64_t{1} << 32).with(3, 1))
          .error(),
      MsgError::wrong_type(2));
  EXPECT_EQ(InventoryRequest::from_map(Map{}.with(0, 18).with(1, 2).with(2, Array(5001, Value(1))))
                .error(),
            MsgError::above_limit(2));
}

// The frame reader caps the items of one body: the replica lists at their
// limits, every key of every item written, hold the most items of any
// message and must still pass it.
TEST(ReplicaMessages, TheFullestListsPassTheFrameReader) {
  // With every optional set, an item writes 14 keys, so the page holds 2000 x 14 = 28000 pairs;
  // the inventory's 5000 buckets of 6 keys hold 30000.
  ReplicaItem full = sample();
  full.coords = std::pair<std::int64_t, std::int64_t>(-338000000, 1512093000);
  qor_record::ids::DeviceId dev;
  dev.bytes.fill(4);
  full.source_device = dev;
  full.width = 4000;
  full.height = 3000;
  full.duration_ms = 5;
  ListPage page;
  page.items.assign(kMaxListItems, full);
  page.cursor = Bytes(64, 7);
  const Bucket b{{{}, 2024, 5}, 1, 10, filled(3)};
  Inventory inventory;
  inventory.level = 2;
  inventory.buckets.assign(kMaxBuckets, b);
  inventory.more = true;
  ListRequest request;
  request.keys.assign(kMaxBuckets, b.key);
  request.cursor = Bytes(64, 7);
  const std::pair<const char*, Map> messages[] = {
      {"list page", page.to_map()},
      {"inventory", inventory.to_map()},
      {"list request", request.to_map()},
  };
  for (const auto& [what, map] : messages) {
    auto wire = qor_net::frame::encode_frame(map);
    ASSERT_TRUE(wire) << what << ": " << wire.error().message();
    // decode_body takes the body alone, so the frame's prefix is cut off first.
    auto back = qor_net::frame::decode_body(
        std::span<const std::uint8_t>(*wire).subspan(qor_net::frame::prefix_size));
    ASSERT_TRUE(back) << what << ": " << back.error().message();
    EXPECT_EQ(*back, map) << what;
  }
}

TEST(ReplicaMessages, FlagsAndDefaultsReadAsTheirAbsence) {
  auto plain = ReplicaStart::from_map(Map{}.with(0, 16).with(1, 1));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->first_copy);
  EXPECT_FALSE(ReplicaStart::from_map(Map{}.with(0, 16).with(1, 1).with(4, false))->first_copy);
  // A flag must be a real CBOR boolean; the number 1 is refused and not read as true.
  EXPECT_EQ(ReplicaStart::from_map(Map{}.with(0, 16).with(1, 1).with(4, 1)).error(),
            MsgError::wrong_type(4));
  EXPECT_EQ(keys_of(ReplicaStart{}.to_map()), (std::vector<std::uint64_t>{0, 1}));

  auto need = Need::from_map(
      Map{}.with(0, 22).with(1, Array{Value(Map{}.with(1, Bytes(32, 1)).with(2, 3))}));
  ASSERT_TRUE(need);
  EXPECT_EQ(need->items[0].offset, 0u);
  // The offset must stay out after a read and a write, not come back as an explicit 0.
  const Map written = need->to_map();
  EXPECT_EQ(written.get_array(1)->front().as_map()->get_u(3), nullptr);
  EXPECT_EQ(*Need::from_map(written), *need);

  const Map base = Map{}.with(0, 30).with(1, true).with(2, 9);
  EXPECT_TRUE(PassEnd::from_map(Map(base).with(4, "mass change"))->mass_change);
  // Near misses in capitals and spacing, then other kinds of value: each leaves the flag false,
  // and none makes the message fail.
  for (const Value& other :
       {Value("Mass change"), Value("mass change "), Value(1), Value(Bytes{'m'})}) {
    auto p = PassEnd::from_map(Map(base).with(4, other));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->mass_change);
  }
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((PassEnd{true, 9, std::nullopt, false}.to_map().get_u(4)), nullptr);
  EXPECT_EQ(PassEnd::from_map(Map{}.with(0, 30).with(2, 9)).error(), MsgError::missing(1));

  auto inv = Inventory::from_map(Map{}.with(0, 19).with(1, 1).with(2, Array{}).with(4, 5));
  ASSERT_TRUE(inv);
  EXPECT_FALSE(inv->more);

  // Bare numbers pin the wire values along with the mapping: 42 has to be range_invalid, 40 and 14
  // the two codes with advice 3, and 33 falls to the rest.
  EXPECT_EQ(FileFailed::of(filled(1), 1, 42).advice, 1u);
  EXPECT_EQ(FileFailed::of(filled(1), 1, 40).advice, 3u);
  EXPECT_EQ(FileFailed::of(filled(1), 1, 14).advice, 3u);
  EXPECT_EQ(FileFailed::of(filled(1), 1, 33).advice, 2u);

  const FileHeader h{filled(5), 3, 0, 10, std::string(4096, 'p')};
  EXPECT_EQ(*FileHeader::from_map(h.to_map()), h);
  // with replaces the path already in the map, so only its length differs from the header that
  // just passed.
  EXPECT_EQ(FileHeader::from_map(h.to_map().with(5, std::string(4097, 'p'))).error(),
            MsgError::above_limit(5));
}

TEST(ReplicaMessages, ByeAndFatalErrorsEndTheSession) {
  using qor_net::msg::ErrorMsg;
  const auto code = qor_net::codes::ErrorCode::busy;
  // The literal types 4 for Bye and 3 for Error hold the constants used by ends_session to their
  // wire numbers.
  EXPECT_TRUE(ends_session(4, Map{}.with(0, 4)));
  EXPECT_TRUE(ends_session(3, ErrorMsg(code, true).to_map()));
  EXPECT_FALSE(ends_session(3, ErrorMsg(code, false).to_map()));
  // An Error with nothing but its type does not read, so it must not count as fatal.
  EXPECT_FALSE(ends_session(3, Map{}.with(0, 3)));
  EXPECT_FALSE(ends_session(21, ListPage{}.to_map()));
}

TEST(ReplicaMessages, ABucketDigestIsTheB3sumOfItsSortedHashes) {
  std::vector<ReplicaItem> items;
  // Out of order and with 3 twice: the digest must cover 3, 7, 11, 250, which makes four hashes
  // from five items.
  for (std::uint8_t n : {7, 3, 250, 3, 11}) items.push_back(sample(n));
  const auto buckets = qor_library::replica::buckets(items, qor_library::replica::Level::year);
  ASSERT_EQ(buckets.size(), 1u);
  // The buckets go through the wire form first, so the digest compared below is the one that was
  // read back.
  auto wire = Inventory::from_map(Inventory{1, buckets, false, 5}.to_map());
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->buckets, buckets);

  std::vector<Hash32> hashes;
  for (const auto& it : items) hashes.push_back(it.hash);
  // unique drops only neighbours that are equal, so the sort has to come first.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  qor_testkit::TempDir dir("qor-replica-msg");
  const auto file = dir.path() / "hashes";
  {
    // The inner block closes the file, which flushes it before b3sum reads it. The hashes are
    // written raw, 32 bytes each with nothing between them.
    std::ofstream out(file, std::ios::binary);
    for (const auto& h : hashes) out.write(reinterpret_cast<const char*>(h.bytes.data()), 32);
  }
  // Needs the b3sum program on the machine that runs the test; without it the status check below
  // fails.
  const auto r = qor_testkit::run_command("b3sum --no-names '" + file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // A 32-byte digest is 64 hex digits; taking just those drops the newline after them.
  EXPECT_EQ(r.out.substr(0, 64), qor_record::ids::hex(wire->buckets[0].digest.bytes));
  EXPECT_EQ(wire->buckets[0].count, 4u);
}

}  // namespace
}  // namespace qor_transfer::replica_msg
