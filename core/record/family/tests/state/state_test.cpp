/*
 * Checks the key-value state of a family and the typed readers on top of it. Tests write raw keys
 * and values straight into a State, each with an order key, and then ask the readers for devices,
 * roles, albums, trips and places. No rule stands between, so malformed keys and values can be
 * stored, and the readers have to treat them as absent or skip them. Results also have to come
 * back in a fixed order, which several tests check with ids whose bytes or times are chosen to
 * disagree.
 */
#include "qor/record/family/state/state.hpp"

#include <gtest/gtest.h>

#include "qor/record/family/state/keys.hpp"

namespace qor_record::state {
namespace {

using qor_cbor::Array;
using qor_cbor::Value;

// Every byte is the same, so ids order by the number given: dev(1) comes before dev(2). The tie in
// the Photo home test needs this.
DeviceId dev(std::uint8_t b) {
  DeviceId d;
  d.bytes.fill(b);
  return d;
}

PersonId person(std::uint8_t b) {
  PersonId p;
  p.bytes.fill(b);
  return p;
}

// Two calls with the same wall value and defaults give equal order keys, which is how a test makes
// two writes tie.
OrderKey at(std::uint64_t wall, std::uint32_t counter = 0, std::uint8_t author = 0) {
  OrderKey k;
  k.wall = wall;
  k.counter = counter;
  k.tie.fill(author);
  return k;
}

// The person is optional and sits in the middle, so the array has four items without one and five
// with one, and what follows moves by one place. Readers have to find the last item in both forms.
Value member_array(std::optional<PersonId> p = std::nullopt) {
  Array a{Value(std::array<std::uint8_t, 32>{}), Value(2)};
  if (p) a.emplace_back(p->bytes);
  a.emplace_back(Array{Value("photos")});
  std::array<std::uint8_t, 32> cert{};
  // A fill of its own, so a reader that returned the first 32-byte item in place of the last would
  // be noticed.
  cert.fill(0xce);
  a.emplace_back(cert);
  return Value(std::move(a));
}

// googletest builds a new fixture for each test, so every test starts with an empty State.
class StateTest : public ::testing::Test {
 protected:
  // Both keys get the same order key, so the device has a single join time whichever of them a
  // reader looks at.
  void add_device(const DeviceId& d, std::uint64_t role, OrderKey when,
                  std::optional<PersonId> p = std::nullopt) {
    s.set(keys::device(d, "member"), member_array(p), when);
    s.set(keys::device(d, "role"), Value(role), when);
  }
  // Adds a third key and leaves "member" and "role" in place, which is why a removed device can
  // still be listed and keeps its role.
  void remove_device(const DeviceId& d, OrderKey when) {
    s.set(keys::device(d, "removed"), Value(Array{Value(2), Value(10), Value(1)}), when);
  }
  // The link points from the newer device back to the one it continues, so a walk ends at the
  // oldest.
  void link(const DeviceId& from, const DeviceId& to) {
    s.set(keys::device(from, "continues"), Value(to.bytes), at(1));
  }

  State s;
};

TEST(StateKeys, TemplatesFillIdentifierTexts) {
  const DeviceId d = dev(1);
  const PersonId p = person(2);
  EXPECT_EQ(keys::device(d, "member"), "device/" + d.text() + "/member");
  EXPECT_EQ(keys::person(p, "name"), "person/" + p.text() + "/name");
  EXPECT_EQ(keys::folder(p, d.text(), "since"), "folder/" + p.text() + "/" + d.text() + "/since");
}

// set replaces the value together with its order key. set_once writes only when the key is free,
// and its result tells whether it wrote.
TEST_F(StateTest, WritesReplaceOrKeepTheFirst) {
  s.set("a", Value(1), at(1));
  s.set("a", Value(2), at(2));
  EXPECT_EQ(*s.slot("a"), (Slot{Value(2), at(2)}));
  EXPECT_FALSE(s.set_once("a", Value(3), at(3)));
  EXPECT_TRUE(s.set_once("b", Value(4), at(4)));
  EXPECT_EQ(s.slot("a")->value, Value(2));
  s.unset("a");
  // Removing a key that isn't there is allowed and changes nothing.
  s.unset("missing");
  EXPECT_FALSE(s.contains("a"));
  EXPECT_EQ(s.slot("a"), nullptr);
  EXPECT_TRUE(s.contains("b"));
}

TEST_F(StateTest, PrefixWalkIsBytewiseAndStopsAtTheFirstOtherKey) {
  // The keys sit close around the prefix. "device0" is the nearest one after it, since '0' is the
  // byte after '/', and "device/\xff" is found only if bytes compare as unsigned.
  for (std::string k : {"dev", "device/", "device/a", "device/\xff", "device0", "devicf", "e"}) {
    s.set(k, Value(0), at(1));
  }
  std::vector<std::string> got;
  for (const auto& [k, slot] : s.with_prefix("device/")) got.push_back(k);
  EXPECT_EQ(got, (std::vector<std::string>{"device/", "device/a", "device/\xff"}));

  got.clear();
  // The prefix ends in 0xff, which has no next byte value, so the end of the walk can't be found
  // by raising the last byte. The walk still has to stop before "y".
  s.set("x\xff\xff", Value(0), at(1));
  s.set("y", Value(0), at(1));
  for (const auto& [k, slot] : s.with_prefix("x\xff")) got.push_back(k);
  EXPECT_EQ(got, (std::vector<std::string>{"x\xff\xff"}));
  // An empty prefix matches every key.
  EXPECT_EQ(std::ranges::distance(s.with_prefix("")), static_cast<std::ptrdiff_t>(s.size()));
  EXPECT_TRUE(s.with_prefix("zz").empty());
}

TEST_F(StateTest, FamilyValuesOfTheWrongKindReadAsAbsent) {
  EXPECT_EQ(s.root(), std::nullopt);
  EXPECT_EQ(s.family_name(), std::nullopt);
  // One byte short of a root key, so it reads as if nothing were stored.
  s.set("family/root", Value(std::array<std::uint8_t, 31>{}), at(1));
  s.set("family/name", Value(7), at(1));
  EXPECT_EQ(s.root(), std::nullopt);
  EXPECT_EQ(s.family_name(), std::nullopt);
  // This write has the same order key as the bad one and still replaces it.
  s.set("family/root", Value(dev(9).bytes), at(1));
  s.set("family/name", Value("Lindqvist"), at(1));
  EXPECT_EQ(s.root(), dev(9).bytes);
  EXPECT_EQ(s.family_name(), "Lindqvist");
}

TEST_F(StateTest, RemovedDeviceWasAddedButIsNoMember) {
  const DeviceId a = dev(1), b = dev(2);
  add_device(a, 1, at(1));
  add_device(b, 3, at(2));
  remove_device(a, at(3));

  EXPECT_TRUE(s.was_added(a));
  EXPECT_FALSE(s.is_member(a));
  EXPECT_TRUE(s.is_member(b));
  EXPECT_FALSE(s.was_added(dev(3)));
  EXPECT_EQ(s.removal(a), (Removal{2, 10, true}));
  EXPECT_EQ(s.removal(b), std::nullopt);
  // The stored role stays readable after removal.
  EXPECT_EQ(s.role(a), Role::photo_home);

  // The list keeps removed devices and marks them through member, while members() leaves them out.
  auto list = s.devices();
  ASSERT_EQ(list.size(), 2u);
  for (const DeviceSummary& d : list) EXPECT_EQ(d.member, d.id == b);
  EXPECT_EQ(s.members(), std::vector<DeviceId>{b});
}

// A malformed value gives no removal details, but the device is no member all the same: the
// presence of the key ends membership, whatever it holds.
TEST_F(StateTest, RemovalNeedsExactlyThreeUnsigned) {
  const DeviceId a = dev(1);
  add_device(a, 2, at(1));
  const std::vector<Value> bad = {
      Value(Array{Value(2), Value(10)}),
      Value(Array{Value(2), Value(10), Value(1), Value(0)}),
      Value(Array{Value(2), Value(-10), Value(1)}),
      Value(Array{Value(2), Value(10), Value(true)}),
      Value(true),
  };
  for (const Value& v : bad) {
    s.set(keys::device(a, "removed"), v, at(2));
    EXPECT_EQ(s.removal(a), std::nullopt) << v;
    EXPECT_FALSE(s.is_member(a)) << v;
  }
  // The third item is a number read as a flag: 1 gave true in the test above, and 7 gives false
  // without making the array malformed.
  s.set(keys::device(a, "removed"), Value(Array{Value(4), Value(3), Value(7)}), at(2));
  EXPECT_EQ(s.removal(a), (Removal{4, 3, false}));
}

// role_code returns the stored number even when it is unknown, while role gives a value only for
// the known codes. A caller that has to tell an unknown role from none needs role_code.
TEST_F(StateTest, RoleCodesOutsideOneToFiveHaveNoRole) {
  const DeviceId a = dev(1);
  for (std::uint64_t code : {0u, 6u, 99u}) {
    s.set(keys::device(a, "role"), Value(code), at(1));
    EXPECT_EQ(s.role_code(a), code);
    EXPECT_EQ(s.role(a), std::nullopt);
  }
  s.set(keys::device(a, "role"), Value(5), at(1));
  EXPECT_EQ(s.role(a), Role::browser);
  // A text is no code, even when it spells a digit, so here role_code is empty too.
  s.set(keys::device(a, "role"), Value("1"), at(1));
  EXPECT_EQ(s.role_code(a), std::nullopt);
}

TEST_F(StateTest, MemberArrayFields) {
  const DeviceId a = dev(1), b = dev(2);
  add_device(a, 4, at(1), person(7));
  add_device(b, 3, at(1));
  EXPECT_EQ(s.device_person(a), person(7));
  EXPECT_EQ(s.device_platform(a), 2u);
  std::array<std::uint8_t, 32> cert{};
  cert.fill(0xce);
  EXPECT_EQ(s.device_cert_entry(a), Hash32{cert});

  // Without a person: no person, the platform is still the second item.
  EXPECT_EQ(s.device_person(b), std::nullopt);
  EXPECT_EQ(s.device_platform(b), 2u);

  // With one item there is no second to read as the platform and no cert entry, so both are
  // absent.
  s.set(keys::device(b, "member"), Value(Array{Value(1)}), at(2));
  EXPECT_EQ(s.device_platform(b), std::nullopt);
  EXPECT_EQ(s.device_cert_entry(b), std::nullopt);
  s.set(keys::device(b, "member"), Value("not an array"), at(2));
  EXPECT_EQ(s.device_person(b), std::nullopt);
  // The key alone counts as added, even though its value is not an array.
  EXPECT_TRUE(s.was_added(b));
}

TEST_F(StateTest, DevicesSkipKeysThatDoNotParse) {
  const DeviceId a = dev(1);
  add_device(a, 2, at(1));
  s.set(keys::device(a, "name"), Value("Kitchen Mac"), at(1));
  // Each of these keys differs from a good one in a single respect: a text that is no id, an id
  // one letter too long, an extra path part, a person's id in place of a device's, and a last part
  // that only begins with "member".
  s.set("device/dnotbase32!/member", member_array(), at(1));
  s.set("device/" + a.text() + "x/member", member_array(), at(1));
  s.set("device/" + a.text() + "/sub/member", member_array(), at(1));
  s.set("device/" + person(1).text() + "/member", member_array(), at(1));
  s.set("device/" + a.text() + "/members", member_array(), at(1));
  auto list = s.devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (DeviceSummary{2, "Kitchen Mac", a, true}));
}

TEST_F(StateTest, MembersAreInByteOrderWhileDevicesFollowTheirTexts) {
  // base32 puts the digits after the letters in value but before them in
  // text: a first byte 0x08 gives "db…", 0xd0 gives "d2…".
  DeviceId low, high;
  // base32 takes five bits at a time. 0x08 starts with 00001, which is 1 and gives b; 0xd0 starts
  // with 11010, which is 26 and gives 2. In ASCII the digit sorts before the letter.
  low.bytes[0] = 0x08;
  high.bytes[0] = 0xd0;
  add_device(low, 3, at(1));
  add_device(high, 3, at(1));
  auto list = s.devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, high);
  EXPECT_EQ(list[1].id, low);
  EXPECT_EQ(s.members(), (std::vector<DeviceId>{low, high}));
}

// Joining time decides, not the id: c has the highest bytes of the three but joined at 10, so it
// leads. The device that joined at 5 was removed and the one from 1 has another role, so neither
// appears.
TEST_F(StateTest, PhotoHomesInJoinOrderWithTheChosenFirst) {
  const DeviceId a = dev(1), b = dev(2), c = dev(3), gone = dev(4), viewer = dev(5);
  add_device(c, 1, at(10));
  add_device(a, 1, at(20));
  add_device(b, 1, at(20));  // same key as a: device bytes decide
  add_device(gone, 1, at(5));
  remove_device(gone, at(30));
  add_device(viewer, 3, at(1));

  EXPECT_EQ(s.joined_photo_homes(), (std::vector<DeviceId>{c, a, b}));
  EXPECT_EQ(s.chosen_photo_home(), std::nullopt);
  EXPECT_EQ(s.photo_homes(), (std::vector<DeviceId>{c, a, b}));
  EXPECT_EQ(s.first_photo_home(), c);

  // The choice moves b to the front, and the others keep their join order behind it.
  s.set("family/active_photo_home", Value(b.bytes), at(40));
  EXPECT_EQ(s.chosen_photo_home(), b);
  EXPECT_EQ(s.photo_homes(), (std::vector<DeviceId>{b, c, a}));
  EXPECT_EQ(s.first_photo_home(), b);

  // A chosen device that is no longer a member Photo home is ignored.
  for (const DeviceId& d : {gone, viewer, dev(9)}) {
    s.set("family/active_photo_home", Value(d.bytes), at(40));
    EXPECT_EQ(s.chosen_photo_home(), std::nullopt);
    EXPECT_EQ(s.photo_homes(), (std::vector<DeviceId>{c, a, b}));
  }
  // With no devices at all there is no first Photo home.
  EXPECT_EQ(State{}.first_photo_home(), std::nullopt);
}

TEST_F(StateTest, ContinuesChains) {
  const DeviceId first = dev(1), second = dev(2), third = dev(3), alone = dev(4);
  link(second, first);
  link(third, second);
  EXPECT_EQ(s.folder_device(third), first);
  // The chain leaves out the device asked about and runs from nearest to oldest. A device without
  // a link has an empty chain and is its own folder device.
  EXPECT_EQ(s.continues_chain(third), (std::vector<DeviceId>{second, first}));
  EXPECT_EQ(s.folder_device(alone), alone);
  EXPECT_TRUE(s.continues_chain(alone).empty());

  // A link that is not 32 bytes ends the walk.
  s.set(keys::device(first, "continues"), Value(std::array<std::uint8_t, 16>{}), at(1));
  EXPECT_EQ(s.folder_device(third), first);
}

TEST_F(StateTest, ContinuesLoops) {
  const DeviceId a = dev(1), b = dev(2), c = dev(3);
  link(a, b);
  link(b, a);
  // The walk records a device before it notices the repeat, so the start appears once at the end.
  // folder_device stops one step earlier, at b.
  EXPECT_EQ(s.continues_chain(a), (std::vector<DeviceId>{b, a}));
  EXPECT_EQ(s.folder_device(a), b);

  // A loop that does not pass the start: both walks still end.
  link(c, a);
  // From c the walk visits a, then b, then a again, and ends there because a was seen already. So
  // a device can occur twice in the result.
  EXPECT_EQ(s.continues_chain(c), (std::vector<DeviceId>{a, b, a}));
  // Either device of the loop is accepted; what matters is that the walk ends inside it.
  const DeviceId reached = s.folder_device(c);
  EXPECT_TRUE(reached == a || reached == b);
}

TEST(AlbumKeyParts, Table) {
  // A named string, because the views in the table point into it and it has to outlive them. Its
  // 64 characters are the length a photo part needs; the row with substr(1) has 63 and is refused.
  const std::string h(64, 'a');
  struct Case {
    std::string rest;
    std::optional<AlbumKeyParts> want;
  };
  // A known last part wins, so an id may itself hold slashes: "alb:x/split/name" is the name of
  // "alb:x/split". Otherwise the key is cut at the first "/split/", and the rest, slashes and
  // further "/split/" included, belongs to the split.
  const std::vector<Case> cases = {
      {"alb:1/name", AlbumKeyParts{"alb:1", "name", std::nullopt}},
      {"/created", AlbumKeyParts{"", "created", std::nullopt}},
      {"alb:x/split/name", AlbumKeyParts{"alb:x/split", "name", std::nullopt}},
      {"alb:1/merged_into", AlbumKeyParts{"alb:1", "merged_into", std::nullopt}},
      {"alb:1/deleted", AlbumKeyParts{"alb:1", "deleted", std::nullopt}},
      {"alb:1/range", AlbumKeyParts{"alb:1", "range", std::nullopt}},
      {"alb:1/photo/" + h, AlbumKeyParts{"alb:1", "photo", std::string_view(h)}},
      {"alb:1/photo/" + h.substr(1), std::nullopt},
      {"alb:1/split/2024/x", AlbumKeyParts{"alb:1", "split", "2024/x"}},
      {"alb:a/split/b/split/c", AlbumKeyParts{"alb:a", "split", "b/split/c"}},
      {"alb:1/other", std::nullopt},
      {"alb:1name", std::nullopt},
      {"name", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = album_key_parts(c.rest);
    EXPECT_EQ(got, c.want) << c.rest;
  }
}

TEST_F(StateTest, AlbumEditsReadFittingKeys) {
  Hash32 p1, p2;
  p1.bytes.fill(1);
  p2.bytes.fill(2);
  s.set("album/alb:1/created", Value(true), at(1));
  s.set("album/alb:1/name", Value("Summer"), at(1));
  // The number says whether the photo is in: 1 reads as true and 2 as false. Other numbers, such
  // as the 3 stored for alb:2, are ignored.
  s.set("album/alb:1/photo/" + p1.text(), Value(1), at(1));
  s.set("album/alb:1/photo/" + p2.text(), Value(2), at(1));
  // It has the right length, but z is no hex digit, so the key names no photo.
  s.set("album/alb:1/photo/" + std::string(64, 'z'), Value(1), at(1));
  // Written before "a" but expected after it, because splits follow the order of the keys.
  s.set("album/alb:1/split/b", Value(7), at(1));
  s.set("album/alb:1/split/a", Value(3), at(1));
  s.set("album/alb:1/range", Value(Array{Value(5), Value(9)}), at(1));
  s.set("album/alb:2/name", Value(5), at(1));  // wrong kind: alb:2 stays out
  s.set("album/alb:2/photo/" + p1.text(), Value(3), at(1));
  s.set("album/alb:3/deleted", Value("yes"), at(1));  // any other kind reads as false
  s.set("album/alb:3/merged_into", Value("alb:1"), at(1));
  s.set("clash/album/alb:1/name", Value(Array{Value(1)}), at(1));
  // An empty array means no clash, so alb:3 stays unmarked.
  s.set("clash/album/alb:3/name", Value(Array{}), at(1));
  s.set("clash/album/alb:4/name", Value(Array{Value(1)}), at(1));  // only clash keys

  auto albums = s.album_edits();
  // Only alb:1 and alb:3 are left. An album appears once some key of its own fits, and clash keys
  // alone don't create one.
  ASSERT_EQ(albums.size(), 2u);
  const AlbumState& one = albums.at("alb:1");
  EXPECT_TRUE(one.created);
  EXPECT_EQ(one.name, "Summer");
  EXPECT_EQ(one.photos, (std::map<Hash32, bool>{{p1, true}, {p2, false}}));
  EXPECT_EQ(one.splits, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 3}, {"b", 7}}));
  EXPECT_EQ(one.range, (std::pair<std::uint64_t, std::uint64_t>{5, 9}));
  EXPECT_TRUE(one.clash);
  EXPECT_FALSE(one.deleted);

  const AlbumState& three = albums.at("alb:3");
  EXPECT_FALSE(three.deleted);
  EXPECT_EQ(three.merged_into, "alb:1");
  EXPECT_FALSE(three.clash);
}

// Both keys begin alike, but the ending decides. With "/name" the id is all of "alb:x/split/y";
// without it the key is split "y" of album "alb:x".
TEST_F(StateTest, AlbumIdHoldingSplitIsCutOnlyForSplitKeys) {
  s.set("album/alb:x/split/y/name", Value("Whole"), at(1));
  s.set("album/alb:x/split/y", Value(4), at(1));
  auto albums = s.album_edits();
  EXPECT_EQ(albums.at("alb:x/split/y").name, "Whole");
  EXPECT_EQ(albums.at("alb:x").splits,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"y", 4}}));
}

TEST_F(StateTest, TripMarks) {
  const PersonId p = person(3);
  const std::string base = "trip/" + p.text() + "/";
  // A range needs two unsigned numbers, and the first may be the larger. Texts that start like a
  // range but don't parse are dropped, not taken for album ids.
  s.set(base + "range:5-3", Value(true), at(1));
  s.set(base + "range:x-3", Value(true), at(1));
  s.set(base + "range:5-", Value(true), at(1));
  s.set(base + "range:-5-3", Value(true), at(1));
  // This is 2 to the power of 64, one more than an unsigned 64-bit number can hold.
  s.set(base + "range:18446744073709551616-1", Value(true), at(1));
  // Nothing follows the person here, which reads as the album with an empty id. The key without
  // the last slash, further down, gives no mark.
  s.set(base, Value(false), at(1));
  s.set(base + "alb:1", Value(true), at(1));
  s.set(base + "alb:2", Value(1), at(1));  // not a Bool
  s.set("trip/" + dev(1).text() + "/alb:1", Value(true), at(1));
  s.set("trip/pbad/alb:1", Value(true), at(1));
  s.set("trip/" + p.text(), Value(true), at(1));

  using T = body::TripTarget;
  // The marks come in key order: the empty rest, then "alb:1", then "range:5-3".
  const std::vector<TripMark> want = {
      {p, T{T::Album{""}}, false},
      {p, T{T::Album{"alb:1"}}, true},
      {p, T{T::Range{5, 3}}, true},
  };
  EXPECT_EQ(s.trip_marks(), want);
}

TEST_F(StateTest, HandPlaces) {
  Hash32 h1, h2, h3;
  h1.bytes.fill(1);
  h2.bytes.fill(2);
  h3.bytes.fill(3);
  // The first item is the method: 2 is followed by two signed coordinates, 1 by an album id.
  s.set("place/" + h1.text(), Value(Array{Value(2), Value(-338688000), Value(1512093000)}), at(1));
  s.set("place/" + h2.text(), Value(Array{Value(1), Value("alb:trip")}), at(1));
  // Latitude beyond signed 64 bits, a negative one just within, a bad method.
  s.set("place/" + h3.text(), Value(Array{Value(2), Value(std::uint64_t{1} << 63), Value(0)}),
        at(1));
  // A key must be exactly 64 hex digits. This one has the length but not the digits, and the next
  // two are two characters too short and two too long.
  s.set("place/" + std::string(64, 'g'), Value(Array{Value(1), Value("alb:x")}), at(1));
  s.set("place/" + h1.text().substr(2), Value(Array{Value(1), Value("alb:x")}), at(1));
  s.set("place/" + h1.text() + "00", Value(Array{Value(1), Value("alb:x")}), at(1));
  s.set("place/" + std::string(64, '0'), Value(Array{Value(3)}), at(1));
  // In CBOR a negative number n is stored as -1 - n, so 2^63 - 1 stands for -2^63, the lowest
  // signed 64-bit value. It has to be read without overflow.
  s.set("place/" + std::string(64, 'f'),
        Value(Array{Value(2), Value(qor_cbor::Negative{(std::uint64_t{1} << 63) - 1}), Value(1)}),
        at(1));

  using P = body::HandPlace;
  Hash32 ff;
  ff.bytes.fill(0xff);
  const std::vector<HandSetPlace> want = {
      {h1, P{P::Point{-338688000, 1512093000}}},
      {h2, P{P::Album{"alb:trip"}}},
      {ff, P{P::Point{std::numeric_limits<std::int64_t>::min(), 1}}},
  };
  EXPECT_EQ(s.hand_places(), want);
}

}  // namespace
}  // namespace qor_record::state
