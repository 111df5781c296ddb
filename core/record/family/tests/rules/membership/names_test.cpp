// Device names and phone folders, people and drives.

#include <gtest/gtest.h>

#include "../../support/rule_bench.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::testing {
namespace {

namespace m = rules::membership;
namespace code = body::code;

// One device for each kind of author and target the naming rules tell apart, plus one removed and
// one never added.
struct NamingRules : ::testing::Test {
  RuleBench b;
  TestSigner photo_home{0x10}, mirror{0x20}, viewer{0x30}, phone{0x40}, lone_phone{0x41},
      browser{0x50}, outsider{0x60}, gone{0x61};
  const ids::PersonId anna = person_id(7);

  void SetUp() override {
    b.set_root(b.root);
    b.add_device(photo_home, 1);
    b.add_device(mirror, 2);
    b.add_device(viewer, 3);
    // The person matters here: a phone's folder is stored under its person, so without one there
    // is no key to write to.
    b.add_device(phone, 4, 1, anna);
    b.add_device(lone_phone, 4, 2);  // a phone whose record names no person
    b.add_device(browser, 5, 6);
    b.add_device(gone, 3);
    // Added first and then removed, to differ from the outsider: its records were written once,
    // but it is no current member.
    b.remove_device(gone, 2, 0);
    b.add_person(anna);
  }

  // The key names the person first and then the device by the text form of its ID. The person is
  // fixed, so this fits only Anna's phones.
  std::string folder_key(const TestSigner& d) const {
    return state::keys::folder(anna, d.id().text(), "name");
  }
};

// Holds the device alone. Tests add key 1 for a name and key 2 for a folder, and a body with
// neither is refused.
Map rename(const TestSigner& d) { return Map{}.with(0, d.id().bytes); }

// The order is: author a member, body types, at least one field, target a current member, author
// allowed to name that target, text lengths, and last whether the target can have a folder. The
// removed device's name therefore fails on membership although a Photo home asks.
TEST_F(NamingRules, DeviceRenamedRefusalsInCheckOrder) {
  const m::DeviceRenamed rule;
  struct Case {
    const char* what;
    const TestSigner& author;
    Map body;
    Answer expected;
  };
  // A phone may name itself but not its folder, and an entry asking for both is refused as a whole
  // instead of being applied in part. A Viewer may not name the Mirror, yet its folder cases get
  // past the author check and fail on the text or the target.
  const std::vector<Case> cases = {
      {"a stranger", outsider, rename(outsider).with(1, "Mine"), Answer::not_allowed()},
      {"a removed device", gone, rename(gone).with(1, "Back"), Answer::not_allowed()},
      {"device missing", viewer, Map{}.with(1, "x"),
       Answer::refused("body key 0 (device) missing")},
      {"name not a text", viewer, rename(viewer).with(1, 3u),
       Answer::refused("body key 1 (name) has the wrong type")},
      {"folder not a text", viewer, rename(phone).with(2, true),
       Answer::refused("body key 2 (folder) has the wrong type")},
      {"neither", viewer, rename(viewer), Answer::refused("neither name nor folder")},
      {"a removed device's name", photo_home, rename(gone).with(1, "Old"),
       Answer::refused("not a current member")},
      {"a Viewer naming another device", viewer, rename(mirror).with(1, "Yours"),
       Answer::not_allowed()},
      {"a phone naming itself and its folder", phone,
       rename(phone).with(1, "Pixel").with(2, "Pics"), Answer::not_allowed()},
      {"a browser naming a phone's folder", browser, rename(phone).with(2, "Pics"),
       Answer::not_allowed()},
      {"a phone naming its own folder", phone, rename(phone).with(2, "Pics"),
       Answer::not_allowed()},
      {"an empty name", viewer, rename(viewer).with(1, " "),
       Answer::refused("name: 0 characters, allowed 1 to 100")},
      {"a name of 101", viewer, rename(viewer).with(1, std::string(101, 'v')),
       Answer::refused("name: 101 characters, allowed 1 to 100")},
      {"an empty folder", viewer, rename(phone).with(2, ""),
       Answer::refused("folder: 0 characters, allowed 1 to 100")},
      {"a Mirror's folder", photo_home, rename(mirror).with(2, "Mirror"),
       Answer::refused("only a phone has a device folder")},
      {"a phone without a person", viewer, rename(lone_phone).with(2, "Pics"),
       Answer::refused("the phone has no person")},
  };
  // The cases share one bench and none of them is expected to change it, so their order in the
  // table shows the checks without affecting them.
  for (const Case& c : cases) {
    EXPECT_EQ(b.apply(rule, c.author, code::kDeviceRenamed, c.body), c.expected) << c.what;
  }
}

// The allowed pairs of author and field: a device names itself, a Photo home or the root key names
// others, and a Viewer, a Mirror or the root key names a phone's folder.
TEST_F(NamingRules, DeviceRenamedApplies) {
  const m::DeviceRenamed rule;
  EXPECT_EQ(b.apply(rule, phone, code::kDeviceRenamed, rename(phone).with(1, "Anna's Pixel")),
            Answer::applied());
  // The name is stored under the device, the folder further down under the person, so each field
  // has its own key.
  EXPECT_EQ(*b.value(state::keys::device(phone.id(), "name")), Value("Anna's Pixel"));
  EXPECT_EQ(b.apply(rule, viewer, code::kDeviceRenamed, rename(phone).with(2, "Pixel")),
            Answer::applied());
  // The Viewer could not have changed this phone's name, but its folder is open to it.
  EXPECT_EQ(*b.value(folder_key(phone)), Value("Pixel"));
  EXPECT_EQ(b.apply(rule, photo_home, code::kDeviceRenamed, rename(mirror).with(1, "Attic")),
            Answer::applied());
  EXPECT_EQ(b.apply(rule, b.root, code::kDeviceRenamed, rename(viewer).with(1, "Den")),
            Answer::applied());
  EXPECT_EQ(b.apply(rule, b.root, code::kDeviceRenamed, rename(phone).with(2, "Photos")),
            Answer::applied());

  // A phone that continues an earlier phone names the earlier phone's folder.
  TestSigner newer{0x42};
  b.add_device(newer, 4, 1, anna);
  // The link is set directly in the state, as no rule under test here writes it. The value is the
  // earlier phone's ID bytes.
  b.state.set(state::keys::device(newer.id(), "continues"), Value(phone.id().bytes), b.at());
  EXPECT_EQ(b.apply(rule, mirror, code::kDeviceRenamed, rename(newer).with(2, "Still Anna's")),
            Answer::applied());
  // The entry names the newer phone, but the rule follows the link and writes to the earlier
  // phone's key. Both phones so share one folder name.
  EXPECT_EQ(*b.value(folder_key(phone)), Value("Still Anna's"));
  // A second key under the newer phone would leave two folder names for one folder.
  EXPECT_FALSE(b.state.contains(folder_key(newer)));
}

// One bench runs through adding, renaming and removing, so the later blocks depend on Ben having
// been added by the earlier one.
TEST_F(NamingRules, People) {
  const m::PersonAdded added;
  const m::PersonRenamed renamed;
  const m::PersonRemoved removed;
  const ids::PersonId ben = person_id(8);
  // A complete body with the required fields only. The cases below copy it and replace or add a
  // key, so each differs from a good body just where it says.
  const Map ben_body = Map{}
                           .with(0, ben.bytes)
                           .with(1, "Ben")
                           .with(2, "Ben")
                           .with(3, Value::array({Value("member")}));
  // Builds the state key for one of Ben's fields.
  auto key = [&](std::string_view f) { return state::keys::person(ben, f); };

  // Neither a Mirror nor the root key may add a person. Both are answered before the body matters,
  // as the same body applies later from a Photo home.
  EXPECT_EQ(b.apply(added, mirror, code::kPersonAdded, ben_body), Answer::not_allowed());
  EXPECT_EQ(b.apply(added, b.root, code::kPersonAdded, ben_body), Answer::not_allowed());
  EXPECT_EQ(b.apply(added, photo_home, code::kPersonAdded,
                    Map{}.with(0, ben.bytes).with(1, "Ben").with(2, "Ben")),
            Answer::refused("body key 3 (permissions) missing"));
  // An empty list is not the same as a missing one: the key is there, but a person needs at least
  // one permission.
  EXPECT_EQ(b.apply(added, photo_home, code::kPersonAdded, Map(ben_body).with(3, Value::array({}))),
            Answer::refused("body key 3 (permissions): 0 items, allowed 1 to 1000"));
  // Key 4 may be left out, but if present it must be true or false; the number 1 is not taken for
  // true.
  EXPECT_EQ(b.apply(added, photo_home, code::kPersonAdded, Map(ben_body).with(4, 1u)),
            Answer::refused("body key 4 (shared) has the wrong type"));
  // Every key is read before the lengths are checked.
  EXPECT_EQ(b.apply(added, photo_home, code::kPersonAdded, Map(ben_body).with(1, "").with(4, 1u)),
            Answer::refused("body key 4 (shared) has the wrong type"));
  EXPECT_EQ(b.apply(added, photo_home, code::kPersonAdded, Map(ben_body).with(1, "")),
            Answer::refused("name: 0 characters, allowed 1 to 100"));
  EXPECT_EQ(
      b.apply(added, photo_home, code::kPersonAdded, Map(ben_body).with(2, std::string(101, 'f'))),
      Answer::refused("folder: 101 characters, allowed 1 to 100"));
  EXPECT_EQ(b.apply(added, photo_home, code::kPersonAdded, ben_body), Answer::applied());
  // The "added" key carries the permissions, so its presence marks the person as added and its
  // value says what they may do.
  EXPECT_EQ(*b.value(key("added")), Value::array({Value("member")}));
  EXPECT_EQ(*b.value(key("name")), Value("Ben"));
  // A flag left out of the body leaves no key, rather than a stored false.
  EXPECT_FALSE(b.state.contains(key("shared")));
  // The person's ID decides, and it cannot be added twice.
  EXPECT_EQ(b.apply(added, photo_home, code::kPersonAdded, ben_body),
            Answer::refused("person added before"));

  const ids::PersonId cleo = person_id(9);
  // Name and folder are still "Ben" for this second person, so only the ID must be unique.
  EXPECT_EQ(b.apply(added, photo_home, code::kPersonAdded,
                    Map(ben_body).with(0, cleo.bytes).with(4, true)),
            Answer::applied());
  EXPECT_EQ(*b.value(state::keys::person(cleo, "shared")), Value(true));

  // Renamed: any member computer.
  EXPECT_EQ(b.apply(renamed, phone, code::kPersonRenamed, Map{}.with(0, ben.bytes).with(1, "B")),
            Answer::not_allowed());
  // The root key may rename devices but not people.
  EXPECT_EQ(b.apply(renamed, b.root, code::kPersonRenamed, Map{}.with(0, ben.bytes).with(1, "B")),
            Answer::not_allowed());
  EXPECT_EQ(b.apply(renamed, viewer, code::kPersonRenamed, Map{}.with(0, ben.bytes)),
            Answer::refused("neither name nor folder"));
  EXPECT_EQ(b.apply(renamed, viewer, code::kPersonRenamed,
                    Map{}.with(0, person_id(1).bytes).with(1, "X")),
            Answer::refused("person not added"));
  // The name "B" is good, but the empty folder refuses the whole entry. The check of the name
  // further down shows that no half of it was stored.
  EXPECT_EQ(b.apply(renamed, viewer, code::kPersonRenamed,
                    Map{}.with(0, ben.bytes).with(1, "B").with(2, "")),
            Answer::refused("folder: 0 characters, allowed 1 to 100"));
  EXPECT_EQ(
      b.apply(renamed, viewer, code::kPersonRenamed, Map{}.with(0, ben.bytes).with(2, "Benjamin")),
      Answer::applied());
  // The last entry carried a folder only, so the name must still be the first one.
  EXPECT_EQ(*b.value(key("name")), Value("Ben"));
  EXPECT_EQ(*b.value(key("folder")), Value("Benjamin"));

  // Removed and brought back: false stays as a key.
  EXPECT_EQ(b.apply(removed, viewer, code::kPersonRemoved, Map{}.with(0, ben.bytes).with(1, true)),
            Answer::not_allowed());
  EXPECT_EQ(b.apply(removed, photo_home, code::kPersonRemoved, Map{}.with(0, ben.bytes)),
            Answer::refused("body key 1 (removed) missing"));
  // The person must have been added, so an entry cannot leave a removal mark for an unknown ID.
  EXPECT_EQ(b.apply(removed, photo_home, code::kPersonRemoved,
                    Map{}.with(0, person_id(1).bytes).with(1, true)),
            Answer::refused("person not added"));
  EXPECT_EQ(
      b.apply(removed, photo_home, code::kPersonRemoved, Map{}.with(0, ben.bytes).with(1, true)),
      Answer::applied());
  EXPECT_EQ(
      b.apply(removed, photo_home, code::kPersonRemoved, Map{}.with(0, ben.bytes).with(1, false)),
      Answer::applied());
  // A reader must look at the value and not just at whether the key exists, since a person brought
  // back still has it.
  EXPECT_EQ(*b.value(key("removed")), Value(false));
}

// A drive is added by a Photo home alone, and its ID can be used once.
TEST_F(NamingRules, Drives) {
  const m::DriveAdded rule;
  ids::DriveId drive;
  drive.bytes.fill(0x33);
  const Map body = Map{}.with(0, drive.bytes).with(1, "Blue drive").with(2, "exfat");

  // The key is built from the text form of the ID, not from its bytes.
  EXPECT_EQ(m::drive_key(drive, "added"), "drive/" + drive.text() + "/added");
  EXPECT_EQ(b.apply(rule, b.root, code::kDriveAdded, body), Answer::not_allowed());
  EXPECT_EQ(b.apply(rule, mirror, code::kDriveAdded, body), Answer::not_allowed());
  EXPECT_EQ(
      b.apply(rule, photo_home, code::kDriveAdded, Map{}.with(0, drive.bytes).with(1, "Blue")),
      Answer::refused("body key 2 (fs) missing"));
  // A single space counts as 0 characters, so the text fields of a drive follow the same length
  // rule as names.
  EXPECT_EQ(b.apply(rule, photo_home, code::kDriveAdded, Map(body).with(2, " ")),
            Answer::refused("fs: 0 characters, allowed 1 to 100"));
  EXPECT_EQ(b.apply(rule, photo_home, code::kDriveAdded, body), Answer::applied());
  // Name and file system are stored together in one array, in this order, so a reader has to take
  // them by position.
  EXPECT_EQ(*b.value(m::drive_key(drive, "added")),
            Value::array({Value("Blue drive"), Value("exfat")}));
  EXPECT_EQ(b.apply(rule, photo_home, code::kDriveAdded, body),
            Answer::refused("drive ID used before"));

  // A drive removed once is never added again.
  ids::DriveId old;
  old.bytes.fill(0x34);
  // Only the "removed" key exists for this ID, without an "added" one. The rule has to look at
  // both, or a removed drive could come back.
  b.state.set(m::drive_key(old, "removed"), Value(true), b.at());
  // The body is the good one with another ID, so nothing but the ID can be the cause.
  EXPECT_EQ(b.apply(rule, photo_home, code::kDriveAdded, Map(body).with(0, old.bytes)),
            Answer::refused("drive ID used before"));
}

}  // namespace
}  // namespace qor_record::testing
