// Reading the folder owners' inputs out of a family state, keys of other
// shapes and values of other kinds included.

#include <gtest/gtest.h>

#include "qor/record/family/state/keys.hpp"
#include "support.hpp"

namespace qor_library::owners {
namespace {

using namespace testing;
namespace keys = qor_record::state::keys;
using qor_cbor::Array;
using qor_cbor::Value;
using qor_record::entry::OrderKey;

// The state-side twin of `at`: the same three numbers give an OrderKey here and an OrderTriple
// there, so an expected triple can be written with the numbers its entry was stored under.
OrderKey key_at(std::uint64_t wall, std::uint32_t counter = 0, std::uint8_t author = 0) {
  OrderKey k;
  k.wall = wall;
  k.counter = counter;
  k.tie.fill(author);
  return k;
}

// gtest builds a new fixture for each test, so the state starts empty and entries of one test
// never reach another.
class FromState : public ::testing::Test {
 protected:
  // Without a folder value the "folder" entry is left out altogether, which is a different case
  // from an entry of the wrong kind. The "name" entry is there to be ignored: no expected result
  // holds "Name".
  void add_person(const PersonId& p, std::optional<Value> folder, OrderKey when) {
    state.set(keys::person(p, "added"), Value(Array{Value("photos")}), when);
    state.set(keys::person(p, "name"), Value("Name"), when);
    if (folder) state.set(keys::person(p, "folder"), *folder, when);
  }
  // The owner is plain text and not an identifier, so that a test can also write keys whose owner
  // does not parse.
  void add_folder(const PersonId& p, const std::string& owner_text, std::optional<Value> name,
                  OrderKey when) {
    state.set(keys::folder(p, owner_text, "since"), when.to_value(), when);
    if (name) state.set(keys::folder(p, owner_text, "name"), *name, when);
  }
  // A missing person is left out of the array, not written as null: the array has four elements
  // with a person and three without, and the third place then holds the closing 32 bytes.
  void add_device(const DeviceId& d, std::uint64_t role, std::optional<PersonId> p, OrderKey when) {
    Array member{Value(std::array<std::uint8_t, 32>{}), Value(2)};
    if (p) member.emplace_back(p->bytes);
    member.emplace_back(std::array<std::uint8_t, 32>{});
    state.set(keys::device(d, "member"), Value(std::move(member)), when);
    state.set(keys::device(d, "role"), Value(role), when);
  }

  qor_record::state::State state;
};

TEST_F(FromState, Persons) {
  add_person(person(1), Value("Sam"), key_at(7, 2, 9));
  add_person(person(2), std::nullopt, key_at(8));  // no folder text
  add_person(person(3), Value(42), key_at(9));     // not text
  // Four keys close to the right shape that must give no person: one part too many, an identifier
  // that does not parse, a source's text in a person's place, and an empty identifier.
  state.set("person/" + person(4).text() + "/added/extra", Value(1), key_at(1));
  state.set("person/p123/added", Value(1), key_at(1));
  state.set("person/" + source(5).text() + "/added", Value(1), key_at(1));
  state.set("person//added", Value(1), key_at(1));

  const auto in = FolderInputs::from_state(state);
  // An unusable folder text never drops the person: the missing entry and the number 42 both come
  // out as "Person", still with the triple of their entries.
  EXPECT_EQ(in.persons, (std::vector<PersonInput>{{person(1), "Sam", at(7, 2, 9)},
                                                  {person(2), "Person", at(8)},
                                                  {person(3), "Person", at(9)}}));
  EXPECT_TRUE(in.devices.empty());
  EXPECT_TRUE(in.phones.empty());
}

TEST_F(FromState, DeviceFolders) {
  const PersonId p = person(1);
  add_folder(p, device(2).text(), Value("iPhone"), key_at(3));
  add_folder(p, source(3).text(), Value("Camera"), key_at(4));
  add_folder(p, device(4).text(), std::nullopt, key_at(5));
  add_folder(p, device(5).text(), Value(Array{}), key_at(6));
  // The next three keys must leave nothing behind: an owner that is neither device nor source, a
  // key with a part too many, and a person "p" that does not parse.
  add_folder(p, "x123", Value("Bad owner"), key_at(1));
  add_folder(person(6), device(2).text() + "/more", Value("Five parts"), key_at(1));
  state.set("folder/p/" + device(2).text() + "/since", Value(1), key_at(1));

  const auto in = FolderInputs::from_state(state);
  // An absent name and an array in its place both fall back to "Device", and the folder stays in
  // the list.
  std::vector<DeviceFolderInput> want = {{p, device(2), "iPhone", at(3)},
                                         {p, source(3), "Camera", at(4)},
                                         {p, device(4), "Device", at(5)},
                                         {p, device(5), "Device", at(6)}};
  // The state's key order: the owners' texts.
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.owner.text() < b.owner.text(); });
  EXPECT_EQ(in.devices, want);
}

TEST_F(FromState, PhonesRemovedOrNot) {
  const DeviceId a = device(0xA), b = device(0xB), c = device(0xC), home = device(1);
  // Role 1 keeps this device out of the phones; the three with role 4 are listed.
  add_device(home, 1, std::nullopt, key_at(1));
  add_device(a, 4, person(1), key_at(2, 0, 5));
  add_device(b, 4, person(1), key_at(3));
  state.set(keys::device(b, "continues"), Value(a.bytes), key_at(3));
  // Removal does not take a phone out of the inputs: b is still expected, with its link to a and
  // the triple of its membership at 3, not that of the removal at 4.
  state.set(keys::device(b, "removed"), Value(Array{Value(2), Value(10), Value(1)}), key_at(4));
  add_device(c, 4, std::nullopt, key_at(5));
  // One byte short of a device identifier: only the link is dropped, the phone stays.
  state.set(keys::device(c, "continues"), Value(std::array<std::uint8_t, 31>{}),
            key_at(5));  // not an id

  const auto in = FolderInputs::from_state(state);
  std::vector<PhoneInput> want = {{a, person(1), std::nullopt, at(2, 0, 5)},
                                  {b, person(1), a, at(3)},
                                  {c, std::nullopt, std::nullopt, at(5)}};
  std::sort(want.begin(), want.end(),
            [](const auto& x, const auto& y) { return x.id.text() < y.id.text(); });
  EXPECT_EQ(in.phones, want);
}

TEST_F(FromState, WholeStateToFolders) {
  const PersonId sam = person(1), kim = person(2);
  const DeviceId old_phone = device(0xA), new_phone = device(0xB);
  add_person(sam, Value("Albums"), key_at(1));
  add_person(kim, Value("albums"), key_at(2));
  add_device(old_phone, 4, sam, key_at(3));
  add_device(new_phone, 4, sam, key_at(4));
  state.set(keys::device(new_phone, "continues"), Value(old_phone.bytes), key_at(4));
  add_folder(sam, old_phone.text(), Value("iPhone"), key_at(3));

  const auto f = EffectiveFolders::compute(FolderInputs::from_state(state));
  // "Albums" is reserved, so Sam, added first, gets number 2. Kim's "albums" has the same name
  // key, finds 2 taken and gets 3.
  EXPECT_EQ(f.person_folder(sam), "Albums (2)");
  EXPECT_EQ(f.person_folder(kim), "albums (3)");
  // The new phone has no folder entry of its own; the name comes from the old phone it continues.
  // The lookup below goes the other way and gives the phone that joined last, at 4 rather than 3.
  EXPECT_EQ(f.phone_folder(sam, new_phone), "iPhone");
  EXPECT_EQ(f.phone_by_folder(sam, "iphone"), new_phone);
}

}  // namespace
}  // namespace qor_library::owners
