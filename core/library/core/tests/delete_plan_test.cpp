/*
 * Checks how the copies of one photo are sorted before a delete: to remove, to keep, already gone
 * or changed. The fixture writes real files with chosen times and sizes, inserts the matching
 * index rows and then asks for a plan, so the outcomes come from comparing rows with the disk.
 * Files and rows therefore have to be in place before the plan is asked for. Most tests plan a
 * single photo through delete_plan_of; the list test goes through the library's delete_plans,
 * which also answers previews and full paths. The last test checks the log line made from a
 * finished report.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "library_fixture.hpp"
#include "qor/library/core/delete_plan.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/files.hpp"

using namespace library_test;
namespace ix = qor_library::index;
using qor_record::ids::Hash32;

namespace delete_plan_test {
namespace {

// A whole second in milliseconds, so a shift such as 2001 ms lands on 2 s and 1 ms when the file's
// time is set.
constexpr std::int64_t kFileTime = 1'700'000'000'000;

// One copy of a photo: its row and what the disk holds at its path.
struct Copy {
  // Relative to the library folder. With the other fields left at their defaults this is a
  // present, untouched file in a person folder.
  std::string path;
  std::uint8_t area = ix::file_area::kPersonFolder;
  std::uint8_t state = ix::file_state::kPresent;
  // When false only the row is written, so the index still claims a file that the disk does not
  // have.
  bool on_disk = true;
  // Moves the file's time on disk only. The row keeps kFileTime, so this is exactly the difference
  // the plan finds.
  std::int64_t time_shift_ms = 0;
  std::size_t extra_bytes = 0;
};

// Relative paths in the order the plan must list them. The table fills the lists by position:
// remove, keep, gone, changed.
struct Expected {
  std::vector<std::string> remove, keep, gone, changed;
};

class DeletePlanTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  // Writes the copies and their rows for a new photo; gives its hash.
  Hash32 add_photo(const std::vector<Copy>& copies, std::uint8_t status = ix::photo_status::kHere) {
    // The counter gives each photo its own hash and content. The hash is taken from "photo N" and
    // not from the bytes written below, so a copy can only land in the remove list if the plan
    // goes by size and time without hashing the file again.
    const Hash32 hash = qor_record::crypto::blake3_256("photo " + std::to_string(++photos));
    const std::string bytes = "content of photo " + std::to_string(photos);
    for (const auto& c : copies) {
      const fs::path p = library / c.path;
      if (c.on_disk) {
        fs::create_directories(p.parent_path());
        qor_testkit::write_file(p, bytes + std::string(c.extra_bytes, 'x'));
        const std::int64_t ms = kFileTime + c.time_shift_ms;
        // Access and modification time get the same value. A shift of -2001 gives 1699999997999
        // ms, which splits into 1699999997 s and 999000000 ns.
        const struct timespec t[2] = {{ms / 1000, (ms % 1000) * 1'000'000},
                                      {ms / 1000, (ms % 1000) * 1'000'000}};
        // Has to follow the write, which would otherwise leave the current time on the file.
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
      }
      ix::FileRow row;
      row.rel_path = c.path;
      row.area = c.area;
      // Size and time are those of the untouched file, without extra_bytes or time_shift_ms; the
      // plan holds the disk against these.
      row.size = bytes.size();
      row.mtime_ms = kFileTime;
      row.hash = hash;
      row.state = c.state;
      EXPECT_TRUE(
          lib->with_index([&](ix::Index& index) { return index.insert_file(row); }).has_value());
    }
    ix::PhotoRow photo;
    photo.hash = hash;
    photo.size = bytes.size();
    photo.original_name = "IMG.jpg";
    photo.status = status;
    EXPECT_TRUE(
        lib->with_index([&](ix::Index& index) { return index.upsert_photo(photo); }).has_value());
    return hash;
  }

  // Looks up the photo and builds the plan in one with_index call. The photo must have a row,
  // since the inner optional is opened without a check; add_photo sees to that.
  DeletePlan plan_of(const Hash32& hash) {
    auto plan = lib->with_index([&](ix::Index& index) -> Result<DeletePlan> {
      auto photo = index.photo(hash);
      if (!photo) return std::unexpected(photo.error());
      return delete_plan_of(index, photo->value(), library);
    });
    EXPECT_TRUE(plan.has_value());
    // A failed plan is recorded above and then compared as an empty one, so the test goes on to
    // its next case.
    return plan.value_or(DeletePlan{});
  }

  static std::vector<std::string> paths_of(const std::vector<ix::FileRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.rel_path);
    return out;
  }

  std::optional<Library> lib;
  int photos = 0;
};

// The table fixes these rules: a loose copy stays while a person-folder copy can be removed (a3),
// but goes when loose copies are all there is (a4). A time difference of 2000 ms either way still
// counts as the same file, 2001 ms does not, and one extra byte is enough for changed.
TEST_F(DeletePlanTest, SortsEveryCopyByWhatADeleteWouldDo) {
  using namespace ix::file_area;
  using namespace ix::file_state;
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    Expected expected;
  };
  // All cases share one library folder and one index, so each uses file names of its own.
  const std::vector<Case> cases = {
      {"one copy in a person folder", {{"Alice/a1.jpg"}}, {{"Alice/a1.jpg"}, {}, {}, {}}},
      {"person folder and Albums",
       {{"Alice/a2.jpg"}, {"Albums/Trip/a2.jpg", kAlbums}},
       {{"Alice/a2.jpg", "Albums/Trip/a2.jpg"}, {}, {}, {}}},
      {"person folder and a loose copy",
       {{"loose/a3.jpg", kElsewhere}, {"Alice/a3.jpg"}},
       {{"Alice/a3.jpg"}, {"loose/a3.jpg"}, {}, {}}},
      {"only loose copies",
       {{"a4.jpg", kElsewhere}, {"loose/a4.jpg", kElsewhere}},
       {{"a4.jpg", "loose/a4.jpg"}, {}, {}, {}}},
      {"touched 2000 ms after",
       {{"Alice/a5.jpg", kPersonFolder, kPresent, true, 2000}},
       {{"Alice/a5.jpg"}, {}, {}, {}}},
      {"touched 2000 ms before",
       {{"Alice/a6.jpg", kPersonFolder, kPresent, true, -2000}},
       {{"Alice/a6.jpg"}, {}, {}, {}}},
      {"touched 2001 ms after",
       {{"Alice/a7.jpg", kPersonFolder, kPresent, true, 2001}},
       {{}, {}, {}, {"Alice/a7.jpg"}}},
      {"touched 2001 ms before",
       {{"Alice/a8.jpg", kPersonFolder, kPresent, true, -2001}},
       {{}, {}, {}, {"Alice/a8.jpg"}}},
      {"one byte longer",
       {{"Alice/a9.jpg", kPersonFolder, kPresent, true, 0, 1}},
       {{}, {}, {}, {"Alice/a9.jpg"}}},
      {"file no longer there",
       {{"Alice/b1.jpg", kPersonFolder, kPresent, false}},
       {{}, {}, {"Alice/b1.jpg"}, {}}},
      {"content changed",
       {{"Alice/b2.jpg", kPersonFolder, kChanged}},
       {{}, {"Alice/b2.jpg"}, {}, {}}},
      {"kept by an earlier delete",
       {{"Alice/b3.jpg", kKeptByDelete}},
       {{}, {"Alice/b3.jpg"}, {}, {}}},
      {"gone and missing rows",
       {{"Alice/b4.jpg", kPersonFolder, kGone, false},
        {"Alice/b4 (2).jpg", kPersonFolder, kMissing, false}},
       {{}, {}, {"Alice/b4.jpg", "Alice/b4 (2).jpg"}, {}}},
      // A gone person-folder copy does not make loose copies stay.
      {"gone person copy and a loose copy",
       {{"Alice/b5.jpg", kPersonFolder, kPresent, false}, {"b5.jpg", kElsewhere}},
       {{"b5.jpg"}, {}, {"Alice/b5.jpg"}, {}}},
      // Lists stay in row order whichever rule put a row there.
      {"kept rows in row order",
       {{"loose/b6.jpg", kElsewhere}, {"Alice/b6.jpg", kPersonFolder, kChanged}, {"Bob/b6.jpg"}},
       {{"Bob/b6.jpg"}, {"loose/b6.jpg", "Alice/b6.jpg"}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeletePlan plan = plan_of(add_photo(c.copies));
    EXPECT_EQ(paths_of(plan.remove), c.expected.remove);
    EXPECT_EQ(paths_of(plan.keep), c.expected.keep);
    EXPECT_EQ(paths_of(plan.gone), c.expected.gone);
    EXPECT_EQ(paths_of(plan.changed), c.expected.changed);
  }
}

// A path that is taken by something else must not pass for gone. For the second photo the lookup
// fails because a parent is a plain file, which the system reports with another error than a
// missing name.
TEST_F(DeletePlanTest, WhatStandsInTheFilesPlaceIsChanged) {
  // A folder where the file was, and a file where its folder was.
  const Hash32 folder_in_place =
      add_photo({{"Alice/c1.jpg", ix::file_area::kPersonFolder, 1, false}});
  fs::create_directories(library / "Alice" / "c1.jpg");
  EXPECT_EQ(paths_of(plan_of(folder_in_place).changed), std::vector<std::string>{"Alice/c1.jpg"});

  const Hash32 file_as_folder =
      add_photo({{"Carol/c2.jpg", ix::file_area::kPersonFolder, 1, false}});
  // No earlier step made a folder called Carol, so the name is free for a plain file.
  qor_testkit::write_file(library / "Carol", "not a folder");
  EXPECT_EQ(paths_of(plan_of(file_as_folder).changed), std::vector<std::string>{"Carol/c2.jpg"});
}

// Both rows carry the same size and time, and the link leads to the one real file, so both rows
// match and both paths are listed for removal.
TEST_F(DeletePlanTest, LinksAreFollowed) {
  const Hash32 hash =
      add_photo({{"Alice/d1.jpg"}, {"Alice/d1 link.jpg", ix::file_area::kPersonFolder, 1, false}});
  // The target is relative to the link's own folder, so it means Alice/d1.jpg.
  fs::create_symlink("d1.jpg", library / "Alice" / "d1 link.jpg");
  EXPECT_EQ(paths_of(plan_of(hash).remove),
            (std::vector<std::string>{"Alice/d1.jpg", "Alice/d1 link.jpg"}));
  // The link itself is still there but leads nowhere, and following it makes its row gone too.
  fs::remove(library / "Alice" / "d1.jpg");
  EXPECT_EQ(paths_of(plan_of(hash).gone),
            (std::vector<std::string>{"Alice/d1.jpg", "Alice/d1 link.jpg"}));
}

TEST_F(DeletePlanTest, PlansForAListOfHashes) {
  // One copy for each list: the first is removed, the loose one is kept beside it, and the third
  // is 5000 ms off and so changed.
  const Hash32 here = add_photo({{"Alice/e1.jpg"},
                                 {"e1.jpg", ix::file_area::kElsewhere},
                                 {"Alice/e1 (2).jpg", 1, 1, true, 5000}});
  const Hash32 all_gone = add_photo({{"Alice/e2.jpg", 1, ix::file_state::kGone, false}});
  const Hash32 deleted = add_photo({{"Alice/e3.jpg"}}, ix::photo_status::kDeletedHere);
  const Hash32 unknown = qor_record::crypto::blake3_256("never seen");
  // A whole preview counts, a cut one does not.
  const fs::path previews = paths.previews;
  // Both sizes get a row, so only the file's content can tell them apart: the 320 one ends with
  // the JPEG end marker FF D9, the 1600 one lacks it.
  for (const std::uint32_t px : {1600u, 320u}) {
    const fs::path p = qor_media::previews::preview_path(previews, here, px);
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(
        p, px == 320 ? std::string("\xFF\xD8 jpeg \xFF\xD9") : std::string("\xFF\xD8 cut"));
    ix::PreviewRow row{here, px, 10, ix::preview_maker::kHere, 1};
    ASSERT_TRUE(
        lib->with_index([&](ix::Index& index) { return index.upsert_preview(row); }).has_value());
  }

  // The unknown and the deleted photo get no item, and a hash asked twice gets two. Five hashes
  // thus give three items in the order asked: here, all_gone, here.
  const std::vector<Hash32> asked = {unknown, here, deleted, all_gone, here};
  auto items = lib->delete_plans(asked);
  ASSERT_TRUE(items.has_value()) << items.error().debug();
  ASSERT_EQ(items->size(), 3u);
  const auto& first = (*items)[0];
  EXPECT_EQ(first.row.hash, here);
  EXPECT_EQ(first.previews, std::vector<std::uint32_t>{320});
  // Full paths here, unlike the relative ones in the rows of a single plan.
  EXPECT_EQ(first.remove, std::vector<fs::path>{library / "Alice/e1.jpg"});
  EXPECT_EQ(first.keep, std::vector<fs::path>{library / "e1.jpg"});
  EXPECT_EQ(first.changed, std::vector<fs::path>{library / "Alice/e1 (2).jpg"});
  EXPECT_FALSE(first.nothing_to_delete);
  EXPECT_EQ((*items)[1].row.hash, all_gone);
  // A photo whose copies are all gone still gets an item; the flag tells it from one with work to
  // do.
  EXPECT_TRUE((*items)[1].nothing_to_delete);
  EXPECT_EQ((*items)[2], first);
}

// Lists are logged by their length and numbers as they are, zeros included. The whole field map is
// compared, so an added or renamed field fails the test.
TEST_F(DeletePlanTest, TheReportIsOneLogLine) {
  DeleteReport report;
  report.deleted = {Hash32{}, Hash32{}};
  report.skipped_changed = {Hash32{}};
  report.to_recycle_bin = 2;
  report.already_gone = 4;
  // Drops what opening the library logged, so that only the report's line can be found.
  qor_testkit::LogCapture::get().clear();
  log_delete_report(report);
  const auto lines = logged("delete for good: done");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, qor_applog::Level::Info);
  EXPECT_EQ(lines[0].fields, (std::map<std::string, std::string>{{"deleted", "2"},
                                                                 {"to_recycle_bin", "2"},
                                                                 {"deleted_by_system", "0"},
                                                                 {"deleted_for_good", "0"},
                                                                 {"already_gone", "4"},
                                                                 {"skipped_changed", "1"},
                                                                 {"needs_confirm", "0"},
                                                                 {"not_found", "0"}}));
}

}  // namespace
}  // namespace delete_plan_test
