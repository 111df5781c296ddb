// Folder names from what people chose on their devices: cleaned, numbered
// until unique by name key, and kept off the names the top of a photo
// folder reserves.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "qor/library/names/names.hpp"
#include "support.hpp"

namespace qor_library::owners {
namespace {

using namespace testing;

// One person of a table row: `id` is the byte that fills the identifier, `folder` the text before
// cleaning, and `added` the wall time that decides who is served first.
struct Chosen {
  std::uint8_t id;
  std::string folder;
  std::uint64_t added;
};

// One table row. `want` has to name each person of the row, since the whole maps are compared.
struct Case {
  std::string what;
  std::vector<Chosen> persons;
  std::map<std::uint8_t, std::string> want;  // by id
};

// Every person folder: clean, unique by name key, no reserved name, within
// 40 UTF-16 units and 255 bytes.
void expect_sound(const EffectiveFolders& f) {
  std::set<std::string> keys;
  for (const auto& [id, name] : f.persons()) {
    // `insert` reports false when the key is already there, so two names that differ only in case
    // fail here although their texts differ.
    EXPECT_TRUE(keys.insert(qor_library::names::name_key(name)).second) << "'" << name << "' twice";
    EXPECT_FALSE(qor_library::names::is_reserved_top(name)) << name;
    EXPECT_LE(utf16_units(name), 40u) << name;
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_FALSE(name.empty());
    // Cleaning a finished name must change nothing. This also covers the numbered names, whose
    // suffix is added to text that was already cleaned.
    EXPECT_EQ(qor_library::names::clean(name, 40, "Person"), name);
  }
}

TEST(PersonFolders, CleanedAndNumberedByNameKey) {
  const std::string long_a(50, 'A');
  std::string emoji;
  // Each emoji takes 2 units and 4 bytes, so the limit of 40 units leaves 20 of them, the 80 bytes
  // the table expects.
  for (int i = 0; i < 30; ++i) emoji += "\xF0\x9F\x98\x80";  // 60 units
  // Numbers start at 2 and go up until the name key is free: with "Sam (2)" and "Sam" held, the
  // next "Sam" gets 3. A reserved name counts as taken, so the first "Albums" is already numbered,
  // while ".qor" becomes "_qor" in cleaning and needs no number. The suffix counts towards the
  // limit: 36 letters and the 4 characters of " (2)" make 40.
  const Case cases[] = {
      {"same name: the one added first keeps it",
       {{2, "Sam", 5}, {1, "Sam", 7}},
       {{2, "Sam"}, {1, "Sam (2)"}}},
      {"same name added together: smaller id first",
       {{2, "Sam", 5}, {1, "Sam", 5}},
       {{1, "Sam"}, {2, "Sam (2)"}}},
      {"case folds", {{1, "Sam", 1}, {2, "sam", 2}}, {{1, "Sam"}, {2, "sam (2)"}}},
      {"a chosen number is taken too",
       {{1, "Sam (2)", 1}, {2, "Sam", 2}, {3, "Sam", 3}},
       {{1, "Sam (2)"}, {2, "Sam"}, {3, "Sam (3)"}}},
      {"reserved top names",
       {{1, "Albums", 1},
        {2, ".qor", 2},
        {3, "lost+found", 3},
        {4, "ALBUMS", 4},
        {5, " Albums ", 5},
        {6, "$RECYCLE.BIN", 6},
        {7, "System Volume Information", 7}},
       {{1, "Albums (2)"},
        {2, "_qor"},
        {3, "lost+found (2)"},
        {4, "ALBUMS (3)"},
        {5, "Albums (4)"},
        {6, "$RECYCLE.BIN (2)"},
        {7, "System Volume Information (2)"}}},
      {"nothing usable",
       {{1, "", 1}, {2, "..", 2}, {3, "  ", 3}, {4, ".", 4}},
       {{1, "Person"}, {2, "Person (2)"}, {3, "Person (3)"}, {4, "Person (4)"}}},
      {"fallback and a chosen 'Person'",
       {{1, "Person", 1}, {2, "", 2}},
       {{1, "Person"}, {2, "Person (2)"}}},
      {"long names cut with room for the number",
       {{1, long_a, 1}, {2, long_a, 2}},
       {{1, std::string(40, 'A')}, {2, std::string(36, 'A') + " (2)"}}},
      {"10 KB of text", {{1, std::string(10240, 'x'), 1}}, {{1, std::string(40, 'x')}}},
      {"emoji cut whole", {{1, emoji, 1}}, {{1, emoji.substr(0, 80)}}},
      {"forbidden characters",
       {{1, "a/b:c*?\x01|\"<>\\", 1}, {2, "..\\..", 2}},
       {{1, "a_b_c________"}, {2, "___"}}},
      {"decomposed comes out composed and equal to its other case",
       {{1, "Rene\xCC\x81", 1}, {2, "REN\xC3\x89", 2}},
       {{1, "Ren\xC3\xA9"}, {2, "REN\xC3\x89 (2)"}}},
      {"device names of the system",
       {{1, "CON", 1}, {2, "com1.photos", 2}},
       {{1, "CON_"}, {2, "com1_.photos"}}},
      {"ill-formed bytes",
       {{1,
         "a\xFF"
         "b",
         1}},
       {{1,
         "a\xEF\xBF\xBD"
         "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderInputs in;
    for (const Chosen& p : c.persons)
      in.persons.push_back(PersonInput{person(p.id), p.folder, at(p.added)});
    const auto f = EffectiveFolders::compute(in);
    std::map<std::uint8_t, std::string> got;
    // The first byte is enough to tell the persons apart, because `person` fills the whole
    // identifier with the row's id.
    for (const auto& [id, name] : f.persons()) got[id.bytes[0]] = name;
    EXPECT_EQ(got, c.want);
    expect_sound(f);
  }
}

TEST(PersonFolders, OrderTriplesCompareFieldByField) {
  // Wall time first, then counter, then author bytes; no slot comes first.
  const std::vector<OrderTriple> ascending = {OrderTriple{}, at(0, 0, 0), at(0, 0, 1),
                                              at(0, 1, 0),   at(1, 0, 0), OrderTriple{1, 0, {0xff}},
                                              at(1, 0, 0xff)};
  // Comparing neighbours is enough for the whole list. Author bytes that begin a longer author
  // come first: none before 32 zero bytes, and a single 0xff before 32 of them.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;

  FolderInputs in;
  in.persons = {{person(1), "Sam", at(2)},
                {person(2), "Sam", OrderTriple{}},
                {person(3), "Sam", at(1, 0, 9)}};
  // The expected order is person 2 with the empty triple, then person 3 at wall time 1, then
  // person 1 at 2; neither the identifiers nor the input order decide.
  const auto f = EffectiveFolders::compute(in);
  EXPECT_EQ(f.person_folder(person(2)), "Sam");
  EXPECT_EQ(f.person_folder(person(3)), "Sam (2)");
  EXPECT_EQ(f.person_folder(person(1)), "Sam (3)");
}

TEST(PersonFolders, ManyPeopleWithOneNameUntilTheNumbersRunOut) {
  // Beyond the last number the plain name is used again: nothing is left.
  FolderInputs in;
  for (int i = 0; i < 10001; ++i) {
    PersonId id;
    // The high byte goes first, so the identifiers ascend with `i` just as the times do: 10000
    // gives 0x27, 0x10.
    id.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(i);
    in.persons.push_back(PersonInput{id, "Kid", at(static_cast<std::uint64_t>(i))});
  }
  const auto f = EffectiveFolders::compute(in);
  std::set<std::string> keys;
  for (const auto& [id, name] : f.persons()) keys.insert(qor_library::names::name_key(name));
  // The plain name and the numbers 2 to 9999 make 9999 different keys. Person `i` gets number `i +
  // 1`, so index 9998 takes the last one and the two after it share "Kid". `expect_sound` would
  // fail on this result.
  EXPECT_EQ(keys.size(), 9999u);
  EXPECT_EQ(f.persons().at(in.persons[9998].id), "Kid (9999)");
  EXPECT_EQ(f.persons().at(in.persons[9999].id), "Kid");
  EXPECT_EQ(f.persons().at(in.persons[10000].id), "Kid");
}

TEST(DeviceFolders, UniqueWithinEachPerson) {
  FolderInputs in;
  in.devices = {
      {person(1), device(1), "iPhone", at(5)},
      {person(1), device(2), "IPHONE", at(3)},  // made first
      {person(2), device(3), "iPhone", at(9)},  // another person: plain
      {person(1), source(9), "Albums", at(7)},  // no reserved names inside
      {person(1), source(1), "", at(8)},
      {person(1), device(4), "Device", at(9)},
  };
  const auto f = EffectiveFolders::compute(in);
  // The smaller `since` wins, 3 before 5, though this device stands second in the input.
  EXPECT_EQ(f.device_folder(person(1), device(2)), "IPHONE");
  EXPECT_EQ(f.device_folder(person(1), device(1)), "iPhone (2)");
  EXPECT_EQ(f.device_folder(person(2), device(3)), "iPhone");
  EXPECT_EQ(f.device_folder(person(1), source(9)), "Albums");
  // The empty text has already become "Device" when names are compared, so the owner who really
  // chose "Device", one tick later, gets the number.
  EXPECT_EQ(f.device_folder(person(1), source(1)), "Device");
  EXPECT_EQ(f.device_folder(person(1), device(4)), "Device (2)");
  // A folder belongs to a person and an owner together: device 1 has one under person 1 only.
  EXPECT_EQ(f.device_folder(person(2), device(1)), std::nullopt);
  EXPECT_TRUE(f.has_device_folder(person(1), source(9)));
  EXPECT_FALSE(f.has_device_folder(person(2), source(9)));
}

TEST(DeviceFolders, TiesGoByTheOwnersBytesAlone) {
  // Same `since`: bytes 0x02.. of a device before 0x03.. of a source, and a
  // source's 16 bytes before a device's 32 that begin with them.
  SourceId prefix;
  prefix.bytes.fill(0x07);
  FolderInputs in;
  in.devices = {
      {person(1), source(3), "Cam", at(1)},
      {person(1), device(2), "Cam", at(1)},
      {person(1), device(7), "Card", at(1)},
      {person(1), prefix, "Card", at(1)},
  };
  const auto f = EffectiveFolders::compute(in);
  EXPECT_EQ(f.device_folder(person(1), device(2)), "Cam");
  EXPECT_EQ(f.device_folder(person(1), source(3)), "Cam (2)");
  // FolderOwner's own order puts devices before sources and would give the plain "Card" to the
  // device. Ties in naming must therefore compare the bytes and leave the kind out; otherwise the
  // names would change places.
  EXPECT_EQ(f.device_folder(person(1), prefix), "Card");
  EXPECT_EQ(f.device_folder(person(1), device(7)), "Card (2)");
}

TEST(FolderOwnerOrder, DevicesBeforeSources) {
  // The kind decides before the bytes: even a device of 0xff bytes comes before a source of zeros.
  EXPECT_LT(FolderOwner(device(0xff)), FolderOwner(source(0)));
  EXPECT_LT(FolderOwner(device(1)), FolderOwner(device(2)));
  EXPECT_LT(FolderOwner(source(1)), FolderOwner(source(2)));
  EXPECT_EQ(FolderOwner(source(1)).bytes().size(), 16u);
  EXPECT_EQ(FolderOwner(device(1)).text(), device(1).text());
}

}  // namespace
}  // namespace qor_library::owners
