// Entry bodies, byte for byte.

#include <gtest/gtest.h>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/testkit/hex.hpp"

namespace qor_record::body {
namespace {

using qor_cbor::Map;
using qor_cbor::Value;
using qor_testkit::to_hex;

// The length comes from the ID type's own array, so one helper serves the 16-byte and the 32-byte
// kinds, and the expected text can be given as h(b, 16) or h(b, 32).
template <typename Id>
Id filled(std::uint8_t b) {
  Id id;
  id.bytes.fill(b);
  return id;
}

// The diagnostic text of n bytes of value b: h'0101…'.
std::string h(std::uint8_t b, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "h'";
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so 0x0A becomes "0a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out + "'";
}

std::string diag(const Map& m) { return qor_cbor::diagnostic(Value(m)); }

// In the expected bytes, a3 opens a map of three pairs. Key 00 holds 5820, a byte string whose
// length byte 0x20 means 32; 0102 is key 1 with the reason as 2; 020a is key 2 with the value 10.
TEST(Body, DeviceRemovedIsByteExact) {
  DeviceRemoved r{filled<DeviceId>(0x01), reason::kLostOrStolen, 10};
  std::string device;
  for (int i = 0; i < 32; ++i) device += "01";
  EXPECT_EQ(to_hex(Value(r.body()).encode()),
            "a3"
            "00"
            "5820" +
                device +
                "0102"
                "020a");
  EXPECT_EQ(r.item().first, code::kDeviceRemoved);
  // The item is the pair of code and body that stands for this change; the body itself does not
  // hold the code.
  EXPECT_EQ(r.item().second, r.body());
}

// The photos are an array even for one hash (81), and 0102 marks the place as a point. Its two
// coordinates go under keys 3 and 4, each with a four-byte argument: 3a opens a negative integer,
// 1a a positive one (0x5a20b548 is 1512093000).
TEST(Body, SouthernLatitudeIsACborNegative) {
  LocationEstimate l{{filled<Hash32>(0xAA)}, HandPlace{HandPlace::Point{-338688000, 1512093000}}};
  std::string photo;
  for (int i = 0; i < 32; ++i) photo += "aa";
  // -338688000 is major type 1 with the argument 338687999 (0x142ff7ff).
  EXPECT_EQ(to_hex(Value(l.body()).encode()),
            "a4"
            "00"
            "81"
            "5820" +
                photo +
                "0102"
                "03"
                "3a142ff7ff"
                "04"
                "1a5a20b548");
  EXPECT_EQ(l.item().first, code::kLocationEstimate);
}

// Key 1 tells which alternative the place holds: 1 for an album, 3 for a clear, and 2 for the
// point in the test above. Only an album adds key 2. An empty photo list is still written, as [].
TEST(Body, PlacesWriteOnlyTheirKeys) {
  LocationEstimate clear{{}, HandPlace{HandPlace::Clear{}}};
  EXPECT_EQ(diag(clear.body()), "{0: [], 1: 3}");
  LocationEstimate album{{filled<Hash32>(0x02)}, HandPlace{HandPlace::Album{"alb:trip"}}};
  EXPECT_EQ(diag(album.body()), "{0: [" + h(0x02, 32) + "], 1: 1, 2: \"alb:trip\"}");
}

// Nothing but the key tells the two targets apart: an album goes under 1, a range under 2. Key 3
// is written for false as well as true.
TEST(Body, TripsWriteAlbumOrRange) {
  OnThisTrip range{filled<PersonId>(0x03), TripTarget{TripTarget::Range{100, 200}}, true};
  EXPECT_EQ(diag(range.body()), "{0: " + h(0x03, 16) + ", 2: [100, 200], 3: true}");
  OnThisTrip album{filled<PersonId>(0x03), TripTarget{TripTarget::Album{"alb:x"}}, false};
  EXPECT_EQ(diag(album.body()), "{0: " + h(0x03, 16) + ", 1: \"alb:x\", 3: false}");
  EXPECT_EQ(range.item().first, code::kOnThisTrip);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((TripTarget{TripTarget::Range{1, 2}}), (TripTarget{TripTarget::Range{1, 2}}));
  EXPECT_NE((TripTarget{TripTarget::Range{1, 2}}), (TripTarget{TripTarget::Album{"alb:x"}}));
}

// False is expressed by leaving key 4 out, so an unshared person has one encoding and not two.
// Both names are trimmed on writing, while the struct keeps them as given.
TEST(Body, PersonSharedIsWrittenOnlyAsTrue) {
  PersonAdded p{filled<PersonId>(0x04), "  Ana ", " Ana ", member_permissions(), false};
  EXPECT_EQ(diag(p.body()), "{0: " + h(0x04, 16) + ", 1: \"Ana\", 2: \"Ana\", 3: [\"member\"]}");
  p.shared = true;
  EXPECT_EQ(diag(p.body()),
            "{0: " + h(0x04, 16) + ", 1: \"Ana\", 2: \"Ana\", 3: [\"member\"], 4: true}");
}

// The kind of edit never appears in the body. It chooses the item's code instead: add_photos gives
// 22 and reset_photos gives 27.
TEST(Body, AlbumEditLeavesOutEmptyPhotosAndAbsentFields) {
  AlbumEdit e;
  e.kind = AlbumEditKind::add_photos;
  e.album = "alb:summer";
  e.range = {3, 9};
  e.by = 2;
  EXPECT_EQ(diag(e.body()), "{0: \"alb:summer\", 3: [3, 9], 4: 2}");
  EXPECT_EQ(e.item().first, 22u);

  // The same edit is filled in further, so album, range and by carry over, and every key from 0 to
  // 10 now appears.
  e.kind = AlbumEditKind::reset_photos;
  e.name = " Summer ";
  e.photos = {filled<Hash32>(0x05)};
  e.at = 7;
  e.new_album = "alb:new";
  e.into = "alb:into";
  // A field set to false is present, not absent, so key 8 is written. This differs from a person's
  // shared flag, where false means no key.
  e.deleted = false;
  e.undo_of = filled<Hash32>(0x06);
  e.replaces = filled<Hash32>(0x07);
  EXPECT_EQ(diag(e.body()),
            "{0: \"alb:summer\", 1: \"Summer\", 2: [" + h(0x05, 32) +
                "], 3: [3, 9], 4: 2, 5: 7, 6: \"alb:new\", 7: \"alb:into\", 8: false, 9: " +
                h(0x06, 32) + ", 10: " + h(0x07, 32) + "}");
  EXPECT_EQ(e.item().first, 27u);
}

TEST(Body, DeviceBodies) {
  DeviceAdded a;
  a.device = filled<DeviceId>(0x08);
  a.xkey.fill(0x09);
  a.role = 4;
  // The trailing newline is white space too, so it goes with the leading space.
  a.name = " Ana's phone\n";
  a.permissions = member_permissions();
  a.platform = 2;
  // 0xA0 is by itself a CBOR empty map, but the certificate is written as the byte string h'a0',
  // so its bytes are carried as they are and not merged into the body as a nested map.
  a.cert = {0xA0};
  EXPECT_EQ(diag(a.body()), "{0: " + h(0x08, 32) + ", 1: " + h(0x09, 32) +
                                ", 2: 4, 3: \"Ana's phone\", 5: [\"member\"], 6: 2, 7: h'a0'}");
  // The optional fields are set out of key order on purpose of no effect: person still lands at
  // key 4, between keys that were there before, and the keys come out ascending.
  a.person = filled<PersonId>(0x0A);
  a.folder = " Phone ";
  a.continues = filled<DeviceId>(0x0B);
  a.model = "iPhone 15 ";
  a.maker = " Apple";
  EXPECT_EQ(diag(a.body()), "{0: " + h(0x08, 32) + ", 1: " + h(0x09, 32) +
                                ", 2: 4, 3: \"Ana's phone\", 4: " + h(0x0A, 16) +
                                ", 5: [\"member\"], 6: 2, 7: h'a0', 8: \"Phone\", 9: " +
                                h(0x0B, 32) + ", 10: \"iPhone 15\", 11: \"Apple\"}");
  EXPECT_EQ(a.item().first, code::kDeviceAdded);

  // An absent certificate leaves out key 2 altogether; no null is written.
  RoleChanged r{filled<DeviceId>(0x08), 1, std::nullopt};
  EXPECT_EQ(diag(r.body()), "{0: " + h(0x08, 32) + ", 1: 1}");
  r.cert = std::vector<std::uint8_t>{0xA0};
  EXPECT_EQ(diag(r.body()), "{0: " + h(0x08, 32) + ", 1: 1, 2: h'a0'}");

  DeviceRenamed n{filled<DeviceId>(0x08), "  Kitchen Mac  ", std::nullopt};
  EXPECT_EQ(diag(n.body()), "{0: " + h(0x08, 32) + ", 1: \"Kitchen Mac\"}");
  // Name and folder are independent: each has its own key and can be sent without the other.
  n.name.reset();
  n.folder = " Mac ";
  EXPECT_EQ(diag(n.body()), "{0: " + h(0x08, 32) + ", 2: \"Mac\"}");
}

// Both bodies encode to the same bytes, so a reader can tell a new root key from a chosen photo
// home only by the code beside the body. Swapping the codes would go unnoticed in the body.
TEST(Body, RootKeyAndActivePhotoHomeDifferOnlyInCode) {
  RecoveryKeyReplaced root;
  root.new_root.fill(0x0C);
  ActivePhotoHomeChosen chosen{filled<DeviceId>(0x0C)};
  EXPECT_EQ(Value(root.body()).encode(), Value(chosen.body()).encode());
  EXPECT_EQ(root.item().first, code::kRecoveryKeyReplaced);
  EXPECT_EQ(chosen.item().first, code::kActivePhotoHomeChosen);
}

TEST(Body, DrivesAndMirrorStatus) {
  // Only the name is cleaned. The third field keeps its outer spaces, so it is written exactly as
  // given.
  DriveAdded d{filled<DriveId>(0x0D), " Backup ", " exfat "};
  EXPECT_EQ(diag(d.body()), "{0: " + h(0x0D, 16) + ", 1: \"Backup\", 2: \" exfat \"}");
  EXPECT_EQ(diag(DriveRemoved{filled<DriveId>(0x0D)}.body()), "{0: " + h(0x0D, 16) + "}");
  // Drive and computer statuses share one code and the same keys 2 to 5. What separates them is
  // the identifier's key: 1 for a drive, 0 for a computer.
  DriveMirrorStatus ds{filled<DriveId>(0x0D), 1000, 5, 6, 0};
  EXPECT_EQ(diag(ds.body()), "{1: " + h(0x0D, 16) + ", 2: 1000, 3: 5, 4: 6, 5: 0}");
  ComputerMirrorStatus cs{filled<DeviceId>(0x0E), 1000, 5, 6, 1};
  EXPECT_EQ(diag(cs.body()), "{0: " + h(0x0E, 32) + ", 2: 1000, 3: 5, 4: 6, 5: 1}");
  EXPECT_EQ(ds.item().first, code::kMirrorStatus);
  EXPECT_EQ(cs.item().first, code::kMirrorStatus);
}

TEST(Body, Rules) {
  RuleSet s{"rule:1", "on-this-day", 2, Map{}.with("days", 3u), 1};
  EXPECT_EQ(diag(s.body()), "{0: \"rule:1\", 1: \"on-this-day\", 2: 2, 3: {\"days\": 3}, 4: 1}");
  // The settings stay under key 3, as in the full rule, and do not move up to fill the gap left by
  // keys 1 and 2.
  RuleSettings t{"rule:1", Map{}.with("days", 4u)};
  EXPECT_EQ(diag(t.body()), "{0: \"rule:1\", 3: {\"days\": 4}}");
  EXPECT_EQ(s.item().first, code::kRuleSet);
  EXPECT_EQ(t.item().first, code::kRuleSettings);
}

TEST(Body, Sources) {
  SourceAdded a;
  a.source = filled<SourceId>(0x0F);
  a.name = " Canon ";
  a.kind = 1;
  a.model = " EOS R6 ";
  a.person = filled<PersonId>(0x10);
  a.folder = "Canon";
  a.automatic = true;
  a.make = "   ";  // nothing left after cleaning: no key 8
  EXPECT_EQ(diag(a.body()), "{0: " + h(0x0F, 16) + ", 1: \"Canon\", 2: 1, 3: \"EOS R6\", 5: " +
                                h(0x10, 16) + ", 6: \"Canon\", 7: true}");
  a.serial = " 0123 ";
  a.make = "Canon Inc. ";
  EXPECT_EQ(diag(a.body()), "{0: " + h(0x0F, 16) +
                                ", 1: \"Canon\", 2: 1, 3: \"EOS R6\", 4: \"0123\", 5: " +
                                h(0x10, 16) + ", 6: \"Canon\", 7: true, 8: \"Canon Inc.\"}");

  // With nothing but the source set, the body is the identifier alone: each field left unset means
  // no key.
  SourceUpdated u;
  u.source = filled<SourceId>(0x0F);
  EXPECT_EQ(diag(u.body()), "{0: " + h(0x0F, 16) + "}");
  // The same setting has different keys in the two bodies, 4 here and 7 when a source is added, so
  // keys can't be carried from one to the other.
  u.automatic = false;
  // Both halves of the alias are trimmed, then written as one array of two.
  u.alias = std::pair<std::string, std::string>{" EOS R6 ", " 0123"};
  EXPECT_EQ(diag(u.body()), "{0: " + h(0x0F, 16) + ", 4: false, 5: [\"EOS R6\", \"0123\"]}");
  EXPECT_EQ(u.item().first, code::kSourceUpdated);
}

}  // namespace
}  // namespace qor_record::body
