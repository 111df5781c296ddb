/*
 * Runs five rules, for location estimates, trip marks, phone deletions, photo links and hidden
 * memories, against a small family built in memory. The refusal tests go through a table of
 * author, body and expected text, and each row starts from a fresh family, so the rows do not
 * depend on one another. The tests of stored values keep one bench through several entries
 * instead, because there the point is what a later entry does to the state an earlier one left.
 * Faulty bodies are written as maps by numeric key, while some valid ones come from the body
 * structs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qor/record/family/rules/photos.hpp"
#include "qor/record/formats/body.hpp"
#include "rule_bench.hpp"

namespace qor_record::rules::testing {
namespace photo_rules_test {
namespace {

using other::LinkKind;
using other::LocationEstimate;
using other::MemoryHidden;
using other::OnThisTrip;
using other::PhotoDeletedOnPhone;
using other::PhotoLink;

const DeviceId kHome = device(0x10);
const DeviceId kMirrorDevice = device(0x11);
const DeviceId kViewerDevice = device(0x12);
const DeviceId kPhoneDevice = device(0x13);
const DeviceId kBrowserDevice = device(0x15);
const DeviceId kOutsider = device(0x16);
const PersonId kAnna = person(0xA1);
// Each hash repeats a single byte, so different bytes are enough to give different photos. kFile
// serves both as the linked file of a photo and as one more photo of its own.
const Hash32 kPhoto = hash(0x01);
const Hash32 kOther = hash(0x02);
const Hash32 kFile = hash(0x03);

// The removal of kOutsider has to follow its member() call, because member() unsets the device's
// "removed" key and would wipe the removal out again. The phone and the browser both belong to
// kAnna, who is also the person named in the trip and memory cases.
RuleBench family() {
  RuleBench b;
  b.member(kHome, kPhotoHome);
  b.member(kMirrorDevice, kMirror);
  b.member(kViewerDevice, kViewer);
  b.member(kPhoneDevice, kPhone, kAnna);
  b.member(kBrowserDevice, kBrowser, kAnna);
  b.member(kOutsider, kViewer);
  b.removed(kOutsider, 2, 0, false);
  b.person_added(kAnna);
  return b;
}

// One row of a refusal table. `what` is a view of a string literal, so it stays valid as long as
// the table does, and it names the row when a check fails.
struct Case {
  std::string_view what;
  DeviceId author;
  Map body;
  std::string expected;
};

// The family is built anew for each row, since an applied row changes the state and would
// otherwise reach into the next one. Refused rows get a second check inside RuleBench::apply,
// which compares the state and the fold context with copies taken before. EXPECT lets the
// remaining rows run after a failure.
void run(const fold::TypeRule& rule, std::uint64_t type, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleBench b = family();
    EXPECT_EQ(show(b.apply(rule, c.author, c.body, type)), c.expected);
  }
}

// Gives the array form in which bodies carry a photo list: one hash value per photo, in the given
// order, with duplicates kept.
Value hashes(std::initializer_list<Hash32> hs) {
  Array a;
  for (const Hash32& h : hs) a.push_back(h.to_value());
  return Value(std::move(a));
}

// A body with method 2, a point, for kPhoto alone. The numbers are signed and go in unchecked, so
// that the cases can step one unit past each limit.
Map point(std::int64_t lat, std::int64_t lon) {
  return Map{}.with(0, hashes({kPhoto})).with(1, 2).with(3, lat).with(4, lon);
}

// The method in key 1 decides which further keys count: 1 needs the album in key 2, 2 needs
// latitude and longitude in keys 3 and 4, and 3 clears and needs nothing more. Both ends of the
// coordinate ranges are allowed: 900,000,000 and 1,800,000,000 are 90 and 180 degrees times ten
// million. A latitude of 2^63 does not fit a signed 64-bit integer, so it is refused for its type
// and not for its range.
TEST(LocationEstimateRule, RefusalsInCheckOrder) {
  const Map album = Map{}.with(0, hashes({kPhoto})).with(1, 1).with(2, "alb:trip");
  // One hash repeated 1001 times will do, as it is the number of items that is refused. The row
  // with 1000 equal hashes is applied, so a duplicate in the list is no ground for refusal.
  const Value many = Value(Array(1001, kPhoto.to_value()));
  const std::vector<Case> cases = {
      {"from a browser", kBrowserDevice, album, "applied"},
      {"from a removed device", kOutsider, album, "not allowed"},
      {"from a stranger", device(0x77), album, "not allowed"},
      {"no photos", kHome, Map{}.with(1, 1), "body key 0 (photos) missing"},
      {"1001 photos", kHome, Map{}.with(0, many).with(1, 1).with(2, "alb:x"),
       "body key 0 (photos): 1001 items, allowed 1 to 1000"},
      {"1000 photos", kHome,
       Map{}.with(0, Value(Array(1000, kPhoto.to_value()))).with(1, 1).with(2, "alb:x"), "applied"},
      {"a photo hash of 31 bytes", kHome,
       Map{}.with(0, Value(Array{Value(qor_cbor::Bytes(31, 1))})).with(1, 1),
       "body key 0 (photos) has the wrong type"},
      {"no method", kHome, Map{}.with(0, hashes({kPhoto})), "body key 1 (method) missing"},
      {"album without an album", kHome, Map{}.with(0, hashes({kPhoto})).with(1, 1),
       "body key 2 (album) missing"},
      {"album ID without colon", kHome, Map{}.with(0, hashes({kPhoto})).with(1, 1).with(2, "alb"),
       "album ID: 1 to 128 ASCII bytes starting with \"alb:\""},
      {"point without longitude", kHome, Map{}.with(0, hashes({kPhoto})).with(1, 2).with(3, 5),
       "body key 4 (lon) missing"},
      {"latitude 2^63", kHome,
       Map{}.with(0, hashes({kPhoto})).with(1, 2).with(3, std::uint64_t{1} << 63).with(4, 0),
       "body key 3 (lat) has the wrong type"},
      {"the corner of the map", kHome, point(900'000'000, -1'800'000'000), "applied"},
      {"the other corner", kHome, point(-900'000'000, 1'800'000'000), "applied"},
      {"latitude 900000001", kHome, point(900'000'001, 0), "latitude or longitude out of range"},
      {"latitude -900000001", kHome, point(-900'000'001, 0), "latitude or longitude out of range"},
      {"longitude 1800000001", kHome, point(0, 1'800'000'001),
       "latitude or longitude out of range"},
      {"longitude -1800000001", kHome, point(0, -1'800'000'001),
       "latitude or longitude out of range"},
      {"clear ignores keys 2 to 4", kHome,
       Map{}.with(0, hashes({kPhoto})).with(1, 3).with(2, 7).with(3, "x"), "applied"},
      {"method 4", kHome, Map{}.with(0, hashes({kPhoto})).with(1, 4), "unknown method"},
      {"method 0", kHome, Map{}.with(0, hashes({kPhoto})).with(1, 0), "unknown method"},
  };
  run(LocationEstimate{}, 30, cases);
}

// A place is stored per photo, under "place/" and the photo's hash. One entry naming two photos
// therefore writes two keys, and later entries replace or remove them photo by photo.
TEST(LocationEstimateRule, SetsEveryPhotoAndClearRemoves) {
  RuleBench b = family();
  const body::LocationEstimate by_point{{kPhoto, kOther},
                                        {body::HandPlace::Point{-338'688'000, 1'512'093'000}}};
  ASSERT_EQ(show(b.apply(LocationEstimate{}, kPhoneDevice, by_point.body(), 30)), "applied");
  // The stored array starts with the method number, here 2, followed by latitude and longitude.
  // The negative latitude makes sure that the sign survives the way through body and state.
  const Value expected(Array{Value(2), Value(std::int64_t{-338'688'000}), Value(1'512'093'000)});
  EXPECT_EQ(*b.value("place/" + kPhoto.text()), expected);
  EXPECT_EQ(*b.value("place/" + kOther.text()), expected);
  ASSERT_EQ(b.state.hand_places().size(), 2u);
  // Both photos hold the same place, so looking at the first element does not depend on the order
  // in which they are listed.
  EXPECT_EQ(b.state.hand_places()[0].place,
            (body::HandPlace{body::HandPlace::Point{-338'688'000, 1'512'093'000}}));

  // The second entry names kPhoto alone and comes from another device. It overwrites the point
  // with [1, "alb:sydney"]; its fold key is later, because the bench clock moves on by 10 with
  // each entry.
  const body::LocationEstimate by_album{{kPhoto}, {body::HandPlace::Album{"alb:sydney"}}};
  ASSERT_EQ(show(b.apply(LocationEstimate{}, kHome, by_album.body(), 30)), "applied");
  EXPECT_EQ(*b.value("place/" + kPhoto.text()), Value(Array{Value(1), Value("alb:sydney")}));

  // Clearing a photo with no place and one with a place.
  const body::LocationEstimate clear{{kOther, kFile}, {body::HandPlace::Clear{}}};
  ASSERT_EQ(show(b.apply(LocationEstimate{}, kHome, clear.body(), 30)), "applied");
  // kOther loses its key, and kFile, which never had one, does not make the entry fail. kPhoto was
  // not in the list and keeps its album.
  EXPECT_FALSE(b.state.contains("place/" + kOther.text()));
  EXPECT_TRUE(b.state.contains("place/" + kPhoto.text()));
}

// A Viewer may write this entry, a removed device may not. Exactly one of album (key 1) and range
// (key 2) has to be present, and having both or neither gives the same refusal. A range is a pair
// of start and end, so [20, 10] is refused for its order and [1, 2, 3] for its type.
TEST(OnThisTripRule, RefusalsInCheckOrderAndKeys) {
  // An empty optional leaves its key out of the body altogether, which is how the cases reach both
  // targets, one or none. The values go in as given, so a wrong type can be passed as well.
  const auto trip = [](std::optional<Value> album, std::optional<Value> range) {
    Map m = Map{}.with(0, kAnna.to_value()).with(3, true);
    if (album) m.insert(1, *album);
    if (range) m.insert(2, *range);
    return m;
  };
  const Value r10_20(Array{Value(10), Value(20)});
  const std::vector<Case> cases = {
      {"from a Viewer", kViewerDevice, trip(Value("alb:x"), std::nullopt), "applied"},
      {"from a removed device", kOutsider, trip(Value("alb:x"), std::nullopt), "not allowed"},
      {"no person", kHome, Map{}.with(1, "alb:x").with(3, true), "body key 0 (person) missing"},
      {"album as bytes", kHome, trip(Value(qor_cbor::Bytes(4, 1)), std::nullopt),
       "body key 1 (album) has the wrong type"},
      {"range reversed", kHome, trip(std::nullopt, Value(Array{Value(20), Value(10)})),
       "body key 2 (range): start after end"},
      {"range of three", kHome, trip(std::nullopt, Value(Array{Value(1), Value(2), Value(3)})),
       "body key 2 (range) has the wrong type"},
      {"no on flag", kHome, Map{}.with(0, kAnna.to_value()).with(1, "alb:x"),
       "body key 3 (on) missing"},
      {"both album and range", kHome, trip(Value("alb:x"), r10_20),
       "exactly one of album and range"},
      {"neither", kHome, trip(std::nullopt, std::nullopt), "exactly one of album and range"},
      {"a bad album ID", kHome, trip(Value("ALB:x"), std::nullopt),
       "album ID: 1 to 128 ASCII bytes starting with \"alb:\""},
  };
  run(OnThisTrip{}, 31, cases);

  RuleBench b = family();
  ASSERT_EQ(show(b.apply(OnThisTrip{}, kHome, trip(std::nullopt, r10_20), 31)), "applied");
  // The range is spelled out in the key, [10, 20] becoming "range:10-20", while an album uses its
  // ID as it stands, which already begins with "alb:". The stored value is the on flag.
  EXPECT_EQ(*b.value("trip/" + kAnna.text() + "/range:10-20"), Value(true));
  ASSERT_EQ(
      show(b.apply(OnThisTrip{}, kHome,
                   body::OnThisTrip{kAnna, {body::TripTarget::Album{"alb:x"}}, true}.body(), 31)),
      "applied");
  ASSERT_EQ(
      show(b.apply(OnThisTrip{}, kPhoneDevice,
                   body::OnThisTrip{kAnna, {body::TripTarget::Album{"alb:x"}}, false}.body(), 31)),
      "applied");
  // Switching a mark off writes false over the earlier true and keeps the key. That is why two
  // marks are still counted below: the range, and the album that is now off.
  EXPECT_EQ(*b.value("trip/" + kAnna.text() + "/alb:x"), Value(false));
  EXPECT_EQ(b.state.trip_marks().size(), 2u);
}

// The author's role decides who may report a deletion: the phone may, the Photo home may not, and
// neither may the browser, although it has the same owner as the phone.
TEST(PhotoDeletedOnPhoneRule, RefusalsAndFirstDeletionStays) {
  const Map del = Map{}.with(0, hashes({kPhoto, kOther})).with(1, 5000);
  const std::vector<Case> cases = {
      {"from a phone", kPhoneDevice, del, "applied"},
      {"from the Photo home", kHome, del, "not allowed"},
      {"from a browser", kBrowserDevice, del, "not allowed"},
      {"no photos", kPhoneDevice, Map{}.with(1, 5), "body key 0 (photos) missing"},
      {"no time", kPhoneDevice, Map{}.with(0, hashes({kPhoto})), "body key 1 (deleted_ms) missing"},
      {"a negative time", kPhoneDevice, Map{}.with(0, hashes({kPhoto})).with(1, -5),
       "body key 1 (deleted_ms) has the wrong type"},
  };
  run(PhotoDeletedOnPhone{}, 40, cases);

  RuleBench b = family();
  ASSERT_EQ(show(b.apply(PhotoDeletedOnPhone{}, kPhoneDevice, del, 40)), "applied");
  // This entry names kPhoto again with a later time, next to a photo not seen before. It is
  // applied even so: the photo already on record is passed over and the new one is written.
  ASSERT_EQ(show(b.apply(PhotoDeletedOnPhone{}, kPhoneDevice,
                         Map{}.with(0, hashes({kPhoto, kFile})).with(1, 9000), 40)),
            "applied");
  const std::string phone = kPhoneDevice.text();
  // The key ends in the reporting phone's ID, so a record belongs to one photo on one phone.
  // kPhoto keeps 5000 against the later 9000, while kFile first appears in the second entry and
  // gets 9000.
  EXPECT_EQ(*b.value("phonedel/" + kPhoto.text() + "/" + phone), Value(5000));
  EXPECT_EQ(*b.value("phonedel/" + kOther.text() + "/" + phone), Value(5000));
  EXPECT_EQ(*b.value("phonedel/" + kFile.text() + "/" + phone), Value(9000));
}

// One rule type serves three kinds of link, and the kind decides both who may write and how key 4
// is read. A companion needs a name of 1 to 100 characters there, a version may carry an edit time
// or leave it out, and a derived file ignores the key. A phone may write companions and versions
// but not derived files.
TEST(PhotoLinkRule, RefusalsByKind) {
  const auto link = [](std::optional<Value> four) {
    Map m = Map{}.with(0, kPhoto.to_value()).with(1, kFile.to_value()).with(2, 3).with(3, 4096);
    if (four) m.insert(4, *four);
    return m;
  };
  // Case with a kind added: run() takes one rule for a whole table, whereas here each row needs a
  // rule built from its own kind.
  struct LinkCase {
    std::string_view what;
    LinkKind kind;
    DeviceId author;
    Map body;
    std::string expected;
  };
  const std::vector<LinkCase> cases = {
      {"companion from a phone", LinkKind::companion, kPhoneDevice, link(Value("IMG_1.MOV")),
       "applied"},
      {"companion from the Photo home", LinkKind::companion, kHome, link(Value("IMG_1.MOV")),
       "applied"},
      {"companion from a Mirror", LinkKind::companion, kMirrorDevice, link(Value("IMG_1.MOV")),
       "not allowed"},
      {"derived from the Photo home", LinkKind::derived, kHome, link(std::nullopt), "applied"},
      {"derived from a phone", LinkKind::derived, kPhoneDevice, link(std::nullopt), "not allowed"},
      {"version from a phone", LinkKind::version, kPhoneDevice, link(Value(77)), "applied"},
      {"version from a Viewer", LinkKind::version, kViewerDevice, link(std::nullopt),
       "not allowed"},
      {"no photo", LinkKind::derived, kHome, Map{}, "body key 0 (photo) missing"},
      {"linked file of 16 bytes", LinkKind::derived, kHome,
       Map{}.with(0, kPhoto.to_value()).with(1, Value(qor_cbor::Bytes(16, 1))),
       "body key 1 (linked file) has the wrong type"},
      {"no size", LinkKind::derived, kHome,
       Map{}.with(0, kPhoto.to_value()).with(1, kFile.to_value()).with(2, 1),
       "body key 3 (size) missing"},
      {"companion without a name", LinkKind::companion, kPhoneDevice, link(std::nullopt),
       "body key 4 (name) missing"},
      {"companion with a 101-character name", LinkKind::companion, kPhoneDevice,
       link(Value(letters(101))), "name: 101 characters, allowed 1 to 100"},
      {"version with a text time", LinkKind::version, kPhoneDevice, link(Value("yesterday")),
       "body key 4 (edited_ms) has the wrong type"},
      {"version without a time", LinkKind::version, kPhoneDevice, link(std::nullopt), "applied"},
      {"derived ignores key 4", LinkKind::derived, kHome, link(Value("anything")), "applied"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    RuleBench b = family();
    // The kind also yields the type code of the entry: derived is 42 + 1 = 43 and version 42 + 2 =
    // 44. The numbers of the enum therefore have to stay in step with the registered codes.
    EXPECT_EQ(
        show(b.apply(PhotoLink{c.kind}, c.author, c.body, 42 + static_cast<std::uint64_t>(c.kind))),
        c.expected);
  }
}

TEST(PhotoLinkRule, FirstLinkStaysAndValueFormsDiffer) {
  RuleBench b = family();
  const auto link = [](std::uint64_t size, std::optional<Value> four) {
    Map m = Map{}.with(0, kPhoto.to_value()).with(1, kFile.to_value()).with(2, 3).with(3, size);
    if (four) m.insert(4, *four);
    return m;
  };
  // Photo and file together identify a link, and the kind's name goes in front of them. The same
  // pair can so hold a companion, a version and a derived link side by side.
  const std::string tail = kPhoto.text() + "/" + kFile.text();
  ASSERT_EQ(
      show(b.apply(PhotoLink{LinkKind::companion}, kPhoneDevice, link(10, Value("a.mov")), 42)),
      "applied");
  ASSERT_EQ(show(b.apply(PhotoLink{LinkKind::companion}, kHome, link(20, Value("b.mov")), 42)),
            "applied");
  // The Photo home's later entry was applied but changed nothing here: the phone's size 10 and
  // "a.mov" stand, not 20 and "b.mov".
  EXPECT_EQ(*b.value("companion/" + tail), Value(Array{Value(3), Value(10), Value("a.mov")}));
  ASSERT_EQ(show(b.apply(PhotoLink{LinkKind::version}, kPhoneDevice, link(30, Value(5)), 44)),
            "applied");
  // A version stores the value of body key 2 and the size. Its edit time of 5 is accepted in the
  // body but is not part of this value.
  EXPECT_EQ(*b.value("version/" + tail), Value(Array{Value(3), Value(30)}));
  ASSERT_EQ(show(b.apply(PhotoLink{LinkKind::derived}, kHome, link(40, std::nullopt), 43)),
            "applied");
  EXPECT_EQ(*b.value("derived/" + tail), Value(Array{Value(3), Value(40)}));
  EXPECT_EQ(other::link_kind_name(LinkKind::derived), "derived");
  EXPECT_EQ(PhotoLink{LinkKind::version}.kind(), 2);
}

// The scope number is also the number of the body key that holds its target: 1 reads the memory
// ID, 2 the person, 3 the range. Another scope's key does not stand in for it, so scope 1 with a
// person is refused for the missing memory. The target is checked before the hidden flag: a body
// with scope 2 and nothing else is refused for the person, not for key 4.
TEST(MemoryHiddenRule, RefusalsInCheckOrderAndKeys) {
  const std::vector<Case> cases = {
      {"a memory from a browser", kBrowserDevice, Map{}.with(0, 1).with(1, "m-1").with(4, true),
       "applied"},
      {"from a removed device", kOutsider, Map{}.with(0, 1).with(1, "m-1").with(4, true),
       "not allowed"},
      {"no scope", kHome, Map{}, "body key 0 (scope) missing"},
      {"scope 0", kHome, Map{}.with(0, 0).with(4, true), "unknown scope"},
      {"scope 4", kHome, Map{}.with(0, 4).with(4, true), "unknown scope"},
      {"memory ID of 129 bytes", kHome, Map{}.with(0, 1).with(1, letters(129)).with(4, true),
       "memory ID: 1 to 128 bytes"},
      {"memory ID of 128 bytes", kHome, Map{}.with(0, 1).with(1, letters(128)).with(4, true),
       "applied"},
      {"empty memory ID", kHome, Map{}.with(0, 1).with(1, "").with(4, true),
       "memory ID: 1 to 128 bytes"},
      {"scope 1 without a memory", kHome, Map{}.with(0, 1).with(2, kAnna.to_value()).with(4, true),
       "body key 1 (memory) missing"},
      {"scope 2 without a person", kHome, Map{}.with(0, 2).with(1, "m").with(4, true),
       "body key 2 (person) missing"},
      {"scope 3 reversed", kHome,
       Map{}.with(0, 3).with(3, Value(Array{Value(9), Value(8)})).with(4, true),
       "body key 3 (range): start after end"},
      {"the scope's key before hidden", kHome, Map{}.with(0, 2), "body key 2 (person) missing"},
      {"no hidden flag", kHome, Map{}.with(0, 1).with(1, "m"), "body key 4 (hidden) missing"},
  };
  run(MemoryHidden{}, 50, cases);

  RuleBench b = family();
  ASSERT_EQ(show(b.apply(MemoryHidden{}, kHome, Map{}.with(0, 1).with(1, "m-1").with(4, true), 50)),
            "applied");
  ASSERT_EQ(show(b.apply(MemoryHidden{}, kHome,
                         Map{}.with(0, 2).with(2, kAnna.to_value()).with(4, true), 50)),
            "applied");
  // A range whose start equals its end is valid, since the refusal is for a start after the end.
  ASSERT_EQ(
      show(b.apply(MemoryHidden{}, kHome,
                   Map{}.with(0, 3).with(3, Value(Array{Value(5), Value(5)})).with(4, true), 50)),
      "applied");
  ASSERT_EQ(show(b.apply(MemoryHidden{}, kPhoneDevice,
                         Map{}.with(0, 1).with(1, "m-1").with(4, false), 50)),
            "applied");
  // Showing a memory again stores false instead of dropping the key, and the phone's later entry
  // overrides the Photo home's. The scope number in the key keeps the three kinds of target apart.
  EXPECT_EQ(*b.value("hidden/1/m-1"), Value(false));
  EXPECT_EQ(*b.value("hidden/2/" + kAnna.text()), Value(true));
  EXPECT_EQ(*b.value("hidden/3/5-5"), Value(true));
}

}  // namespace
}  // namespace photo_rules_test
}  // namespace qor_record::rules::testing
