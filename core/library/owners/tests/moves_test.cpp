// Looking folders up by name, names kept from disk, and the device folder
// renames between two results.

#include <gtest/gtest.h>

#include "qor/library/names/names.hpp"
#include "support.hpp"

namespace qor_library::owners {
namespace {

using namespace testing;

TEST(FolderLookups, ByNameKey) {
  FolderInputs in;
  // Both chose "Sam"; the one added at 2 becomes "Sam (2)". Lookups go by these final names, so
  // "SAM" finds the first person only.
  in.persons = {{person(1), "Sam", at(1)}, {person(2), "Sam", at(2)}};
  in.devices = {{person(1), device(1), "iPhone", at(1)},
                {person(1), source(4), "Camera", at(2)},
                {person(2), source(4), "Camera", at(3)},
                {person(2), device(2), "Mac", at(1)}};
  const auto f = EffectiveFolders::compute(in);
  EXPECT_EQ(f.person_by_folder("sam (2)"), person(2));
  EXPECT_EQ(f.person_by_folder("SAM"), person(1));
  EXPECT_EQ(f.person_by_folder("Samuel"), std::nullopt);
  EXPECT_EQ(f.source_folders(source(4)), (std::vector<std::pair<PersonId, std::string>>{
                                             {person(1), "Camera"}, {person(2), "Camera"}}));
  EXPECT_TRUE(f.source_folders(source(5)).empty());
  // The set holds name keys and not the names as shown, hence the lower case. A caller has to turn
  // a name into its key before looking for it here.
  EXPECT_EQ(f.device_folders_of(person(1)), (std::set<std::string>{"iphone", "camera"}));
  EXPECT_TRUE(f.device_folders_of(person(3)).empty());
}

TEST(FolderLookups, KeptNameWinsOverTheComputedOne) {
  FolderInputs in;
  in.devices = {{person(1), device(1), "iPhone", at(1)}};
  auto f = EffectiveFolders::compute(in);
  // Keeping a name changes a finished result, so it comes after `compute`. It replaces the name of
  // a known owner and, as the next line shows, adds an owner the inputs did not have.
  f.keep_device_folder(person(1), device(1), "iPhone von Sam");
  f.keep_device_folder(person(1), source(2), "Scans");
  EXPECT_EQ(f.device_folder(person(1), device(1)), "iPhone von Sam");
  EXPECT_EQ(f.device_folder(person(1), source(2)), "Scans");
  // The reverse lookup follows the kept name too. With no phones in the inputs, the folder's own
  // device is the answer.
  EXPECT_EQ(f.phone_by_folder(person(1), "IPHONE VON SAM"), device(1));
}

TEST(DeviceMoves, OnlyInsideAPersonFolderThatStays) {
  FolderInputs before;
  before.persons = {{person(1), "Sam", at(1)}, {person(2), "Kim", at(2)}};
  before.devices = {{person(1), device(1), "iPhone", at(1)},
                    {person(1), device(2), "Mac", at(2)},
                    {person(1), source(3), "Camera", at(3)},
                    {person(2), device(4), "Pixel", at(1)}};
  FolderInputs after = before;
  after.devices[0].name = "Sam's iPhone";          // renamed
  // This must come before the change to `devices[2]`: erasing the camera moves the Pixel from
  // index 3 to index 2.
  after.devices.erase(after.devices.begin() + 2);  // the camera's folder is gone
  after.persons[1].folder = "Kimberly";            // person folder renamed ...
  after.devices[2].name = "Pixel 8";               // ... with a device folder inside

  const auto old_f = EffectiveFolders::compute(before);
  const auto new_f = EffectiveFolders::compute(after);
  // One move is left of four folders: the Mac keeps its name, the camera has no new side, and the
  // Pixel lies in a person folder that itself changes from "Kim" to "Kimberly".
  EXPECT_EQ(
      EffectiveFolders::device_moves(old_f, new_f),
      (std::vector<DeviceFolderMove>{{person(1), device(1), "Sam", "iPhone", "Sam's iPhone"}}));
  EXPECT_TRUE(EffectiveFolders::device_moves(old_f, old_f).empty());

  // A person missing on the new side gives no move either.
  FolderInputs gone = after;
  // Takes out Sam, whose folder held the only move.
  gone.persons.erase(gone.persons.begin());
  EXPECT_TRUE(EffectiveFolders::device_moves(old_f, EffectiveFolders::compute(gone)).empty());
}

}  // namespace
}  // namespace qor_library::owners
