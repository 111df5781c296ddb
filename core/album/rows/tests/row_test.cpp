// Album versions against FNV-1a computed by a separate Python
// implementation, and what changes them.

#include "qor/album/rows/row.hpp"

#include <gtest/gtest.h>

namespace qor_album::rows {
namespace {

using qor_record::ids::Hash32;

// Fills the whole hash with one byte, so hashes made from different numbers differ in every byte.
Hash32 filled(std::uint8_t b) {
  Hash32 x;
  x.bytes.fill(b);
  return x;
}

TEST(AlbumVersion, KnownAnswers) {
  // Python: fold(fnv1a64(b"\0\0\0\0")), and the same for id "" with times 0.
  const AlbumRow empty;
  // The number equals the first eight hex digits of the text expected below it, so the first half
  // of a version is also pinned on its own.
  EXPECT_EQ(version_a(empty), 0xd0eb658au);
  EXPECT_EQ(empty.version(), "d0eb658a9c0ddb60");

  AlbumRow row;
  row.name = "Lyon";
  row.kind = "trip";
  row.hand_edited = true;
  row.id = "alb:x";
  row.start_ms = 1000;
  // The negative time, like the 0xff hash below, pins how high bits enter the hash: reading those
  // bytes another way would give another answer.
  row.end_ms = -5;
  row.photos = {{filled(0x01), false}, {filled(0xff), true}};
  EXPECT_EQ(row.version(), "fb70b48b023afa4a");
}

TEST(AlbumVersion, WhatChangesIt) {
  AlbumRow base;
  base.id = "alb:rule-trips:1";
  base.name = "2024-05 Lyon";
  base.kind = "trip";
  base.start_ms = 10;
  base.end_ms = 20;
  // The estimated flag entry below writes to photos[0], so the base row must hold at least one
  // photo.
  base.photos = {{filled(1), false}};
  const auto v = base.version();
  struct Change {
    const char* what;
    void (*apply)(AlbumRow&);
    bool changes;
  };
  // Entries marked false matter as much as the others: they pin the fields that can change without
  // making a page's version out of date.
  const Change changes[] = {
      {"name", [](AlbumRow& r) { r.name += "!"; }, true},
      {"kind", [](AlbumRow& r) { r.kind = "hand"; }, true},
      {"hand edited", [](AlbumRow& r) { r.hand_edited = true; }, true},
      {"clash", [](AlbumRow& r) { r.clash = true; }, true},
      {"start", [](AlbumRow& r) { r.start_ms = 11; }, true},
      {"end", [](AlbumRow& r) { r.end_ms = 21; }, true},
      {"photos",
       [](AlbumRow& r) {
         r.photos.push_back({filled(2), false});
       },
       true},
      {"id", [](AlbumRow& r) { r.id += "x"; }, true},
      {"estimated flag", [](AlbumRow& r) { r.photos[0].second = true; }, false},
      {"dates", [](AlbumRow& r) { r.start_date = "2024-05-01"; }, false},
      {"persons", [](AlbumRow& r) { r.person_ids.push_back({}); }, false},
      {"cover", [](AlbumRow& r) { r.cover = filled(9); }, false},
  };
  for (const auto& c : changes) {
    // A fresh copy for each entry keeps changes from adding up; otherwise an entry marked false
    // would still see the earlier ones.
    AlbumRow r = base;
    c.apply(r);
    EXPECT_EQ(r.version() != v, c.changes) << c.what;
  }
}

TEST(AlbumVersion, StaleTest) {
  AlbumRow row;
  row.name = "Lyon";
  row.kind = "trip";
  row.photos = {{filled(1), false}};
  // The version a page would hold; every later check compares it, or a piece of it, with the row
  // as it is by then.
  const auto sent = row.version();
  EXPECT_FALSE(row.is_stale(sent, "rename"));
  EXPECT_FALSE(row.is_stale(sent, "add"));
  row.photos.push_back({filled(2), false});  // photos added meanwhile
  // A rename looks at the first eight digits only, and a new photo leaves those alone; an add
  // compares the photos too.
  EXPECT_FALSE(row.is_stale(sent, "rename"));
  EXPECT_TRUE(row.is_stale(sent, "add"));
  // Only a whole 16-byte version is split; 15 or 17 bytes compare whole.
  EXPECT_TRUE(row.is_stale(sent.substr(0, 15), "rename"));
  EXPECT_TRUE(row.is_stale(sent + "0", "rename"));
  EXPECT_FALSE(row.is_stale(row.version(), "rename"));
  // The second half is no hex at all, yet the rename passes, because that half is not looked at.
  EXPECT_FALSE(row.is_stale(sent.substr(0, 8) + "zzzzzzzz", "rename"));
  // The name feeds the first half, so now even a rename is refused.
  row.name = "Lyon 2";
  EXPECT_TRUE(row.is_stale(sent, "rename"));
  EXPECT_TRUE(row.is_stale("", "rename"));
}

}  // namespace
}  // namespace qor_album::rows
