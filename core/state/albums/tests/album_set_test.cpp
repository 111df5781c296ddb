// The album set's pure parts: the hashes and versions against a hand
// derivation in Python, what changed between two lists, the folder order
// and finding an album that moved.

#include <gtest/gtest.h>

#include <fstream>

#include "qor/state/albums/album_set.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_state::albums {
namespace {

using qor_library::index::PhotoRow;
using qor_record::ids::Hash32;

// The end follows the start at a distance of 10, so rows with different starts differ in both
// times: row("a", 5) ends at 15.
AlbumRow row(std::string id, std::int64_t start, std::string name = "Trip") {
  AlbumRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.start_ms = start;
  r.end_ms = start + 10;
  r.kind = "trip";
  return r;
}

// The same FNV-1a in Python's own integers, over bytes packed by struct.
std::string python_versions(const std::string& args) {
  qor_testkit::TempDir dir("qor-albumset");
  const auto script = dir.path() / "v.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it. The "<" formats pack little-endian without padding, so "<qi"
  // is exactly 12 bytes. The second row spells out what unknown fields fold in: 0 for the time,
  // the smallest int32 for the offset, the smallest int64 for each coordinate and zero bytes for
  // person and device.
  std::ofstream(script) << R"(import struct, sys
def fnv(h, b):
    for c in b:
        h ^= c
        h = (h * 0x100000001b3) & 0xffffffffffffffff
    return h
B = 0xcbf29ce484222325
rows = B
rows = fnv(rows, bytes([7]*32) + struct.pack('<qi', 1700000000000, 60) + struct.pack('<qq', 481370000, 115750000) + bytes([2]*16) + bytes([3]*32))
rows = fnv(rows, bytes([8]*32) + struct.pack('<qi', 0, -2**31) + struct.pack('<qq', -2**63, -2**63) + bytes(16) + bytes(32))
hand, trip = sys.argv[1].encode(), sys.argv[2].encode()
h = fnv(fnv(fnv(B, struct.pack('<Q', rows)), hand), trip)
v = fnv(h, struct.pack('<QQ', 3, 0x1122334455667788))
print('%016x %016x %016x' % (rows, v, h))
)";
  // The script reads its two texts as separate arguments, so neither may contain a space.
  auto r = qor_testkit::run_command("python3 " + script.string() + " " + args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(AlbumSetHashes, RowsHashAndVersionsMatchAHandDerivation) {
  PhotoRow a;
  a.hash.bytes.fill(7);
  a.capture_ms = 1'700'000'000'000;
  a.capture_offset_min = 60;
  a.lat_e7 = 481'370'000;
  a.lon_e7 = 115'750'000;
  a.person.emplace();
  a.person->bytes.fill(2);
  a.source_device.emplace();
  a.source_device->bytes.fill(3);
  PhotoRow b;  // nothing known but its hash
  b.hash.bytes.fill(8);
  const std::vector<PhotoRow> rows{a, b};
  const std::uint64_t rh = rows_hash(rows);
  // The base version covers the rows hash and both texts. The version continues from it with the
  // last two numbers, so a change in those alone leaves the base version as it was.
  const auto v = album_versions(rh, "hand-text", "trip-text", 3, 0x1122334455667788ULL);
  EXPECT_EQ(python_versions("hand-text trip-text"),
            hex16(rh) + " " + v.version + " " + v.base_version + "\n");
  EXPECT_EQ(rows_hash({}), kFnvBasis);
  EXPECT_EQ(ready_list({}).hash, kFnvBasis);
}

TEST(AlbumSetHashes, ReadyListSortedWithoutRepeats) {
  Hash32 x, y;
  x.bytes.fill(9);
  y.bytes.fill(1);
  // The hash is folded over the sorted list, so neither the order nor the repeat of x in the
  // argument affects it.
  const auto list = ready_list({x, y, x});
  ASSERT_EQ(list.hashes.size(), 2u);
  EXPECT_EQ(list.hashes[0], y);
  EXPECT_EQ(list.hashes[1], x);
  EXPECT_EQ(list.hash, fnv(fnv(kFnvBasis, y.bytes), x.bytes));
}

TEST(AlbumSetHashes, TextsTellInputsApart) {
  ::qor_album::list::HandInput empty, one;
  Hash32 h;
  h.bytes.fill(4);
  one.places.emplace_back(h, qor_record::body::HandPlace{qor_record::body::HandPlace::Point{1, 2}});
  EXPECT_NE(hand_text(empty), hand_text(one));
  EXPECT_EQ(hand_text(one), hand_text(one));
  qor_album::rules::TripSettings other;
  other.name = "{place}";
  EXPECT_NE(trip_text({}), trip_text(other));
  EXPECT_NE(inputs_key(hand_text(empty), trip_text({})), inputs_key(hand_text(one), trip_text({})));
}

TEST(AlbumChanges, NewIdsAndChangedCount) {
  Hash32 p;
  p.bytes.fill(5);
  AlbumRow a = row("a", 1), b = row("b", 2), c = row("c", 3);
  AlbumRow b2 = b;
  b2.photos.emplace_back(p, false);
  AlbumRow c2 = c;
  c2.hand_edited = true;  // not a change the event counts
  // In `want` the first part lists the new ids, and the number counts old albums that changed or
  // are gone. In the third case d is new, b gained a photo and c's edit mark is ignored, which
  // gives {"d"} and 1.
  struct Case {
    std::vector<AlbumRow> old_rows, new_rows;
    Changes want;
  } cases[] = {
      {{}, {a, b}, {{"a", "b"}, 0}},
      {{a, b}, {}, {{}, 2}},
      {{a, b, c}, {a, b2, c2, row("d", 4)}, {{"d"}, 1}},
      {{a}, {row("a", 1, "Renamed")}, {{}, 1}},
      {{a}, {row("a", 5)}, {{}, 1}},
  };
  for (const auto& k : cases) EXPECT_EQ(album_changes(k.old_rows, k.new_rows), k.want);
}

TEST(AlbumFolderOrder, ByStartThenIdBytes) {
  // "z" and the two-byte id share start 1, so their bytes decide, compared as unsigned values:
  // 0x7a comes before 0xc3. As a signed char 0xc3 would be negative and come first.
  const std::vector<AlbumRow> rows{row("b", 5), row("\xc3\xa9", 1), row("a", 5), row("z", 1)};
  std::vector<std::string> ids;
  for (const auto* r : album_folder_order(rows)) ids.push_back(r->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "\xc3\xa9", "a", "b"}));
}

TEST(AlbumSetFind, OneStepOfMoved) {
  AlbumSet set;
  set.rows = {row("now", 1), row("other", 2)};
  set.moved = {{"merged", "now"}, {"twice", "merged"}};
  ASSERT_NE(set.find("now"), nullptr);
  EXPECT_EQ(set.find("merged")->id, "now");
  EXPECT_EQ(set.find("twice"), nullptr);  // "merged" is no row of this set
  EXPECT_EQ(set.find("nothing"), nullptr);
  // The key is left out, not null, until `folders` has an entry for the album's id.
  EXPECT_FALSE(set.json(set.rows[0]).contains("folder"));
  set.folders["now"] = "/lib/Albums/Trip";
  EXPECT_EQ(set.json(set.rows[0])["folder"], "/lib/Albums/Trip");
  EXPECT_EQ(set.json(set.rows[0])["is_new"], false);
}

}  // namespace
}  // namespace qor_state::albums
