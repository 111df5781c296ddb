/*
 * Checks the library's list of photos for a replica and the index edits that mirror a move, a
 * trashing, an undo and a restore. Tests fill the file and photo rows directly, call one library
 * method, and compare the rows that result. Photo status and file rows have to agree: a photo is
 * listed only with status 1 and a present file in a person folder. Where an edit touches both
 * tables, a refused status change must undo the file change as well.
 */
#include "library_fixture.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;
using qor_library::replica::ReplicaItem;

namespace {

class Replica : public OpenLibraryTest {
 protected:
  std::optional<std::uint8_t> status_of(std::uint8_t hash) {
    auto row = lib->with_index([&](ix::Index& i) { return i.photo(hash_of(hash)); });
    EXPECT_TRUE(row.has_value());
    // A photo without a row gives nullopt quietly, while a failed index read also fails the
    // expectation above, so the two cases can be told apart.
    if (!row || !*row) return std::nullopt;
    return (*row)->status;
  }
  // Dumps the rows as text in id order, so that comparing two dumps shows an inserted, removed or
  // changed row.
  std::string files_table() {
    return sqlite3_lines(lib->index_path(),
                         "SELECT id, rel_path, hex(hash), state, area FROM files ORDER BY id");
  }
};

ix::PreviewRow preview(std::uint8_t hash, std::uint32_t px, std::uint8_t made_by) {
  return ix::PreviewRow{hash_of(hash), px, 100, made_by, 1};
}

TEST_F(Replica, ListsEachPhotoHereOnceWithItsOldestPersonFolderFile) {
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    // Photos 1 to 4 get photo rows with status 1 but no present file in a person folder: one lies
    // elsewhere, one in albums, one is gone and one is missing. None of them may be listed.
    insert(i, file_row("Elsewhere/1.jpg", 1, ix::file_area::kElsewhere));
    insert(i, file_row("Albums/Trip/2.jpg", 2, ix::file_area::kAlbums));
    insert(i, file_row("Sam/P/3.jpg", 3, ix::file_area::kPersonFolder, ix::file_state::kGone));
    insert(i, file_row("Sam/P/4.jpg", 4, ix::file_area::kPersonFolder, ix::file_state::kMissing));
    // Two present files hold photo 5. The first has both the earlier time, 55 against 56, and the
    // earlier insertion; the list must give one item that names it.
    insert(i, file_row("Sam/P/5-first.jpg", 5, ix::file_area::kPersonFolder,
                       ix::file_state::kPresent, 55));
    insert(i, file_row("Sam/P/5-again.jpg", 5, ix::file_area::kPersonFolder,
                       ix::file_state::kPresent, 56));
    for (std::uint8_t h : {6, 7, 8, 9, 10, 11})
      insert(i, file_row("Sam/P/" + std::to_string(h) + ".jpg", h));
    for (std::uint8_t h : {1, 2, 3, 4}) {
      if (auto r = i.upsert_photo(photo_row(h)); !r) return r;
    }
    auto five = photo_row(5, 1, 3000);
    if (auto r = i.upsert_photo(five); !r) return r;
    // Photos 6, 7 and 8 get statuses 2, 3 and 4. Their files are present and their capture time,
    // 4000, is the newest, so without the status filter they would head the list.
    for (std::uint8_t s : {2, 3, 4}) {
      if (auto r = i.upsert_photo(photo_row(4 + s, s, 4000)); !r) return r;
    }
    auto undated = photo_row(9, 1, std::nullopt);
    // A latitude without a longitude is no position, so this photo's coords must come out empty.
    auto lat_only = photo_row(10, 1, 2000);
    lat_only.lat_e7 = 480000000;
    auto full = photo_row(11, 1, 2000);
    full.lat_e7 = 480000000;
    full.lon_e7 = -1160000000;
    full.person = person_of(3);
    full.source_device = device(4);
    full.media = ix::photo_media::kVideo;
    full.capture_offset_min = -420;
    // Deliberately unrelated to the capture time of 2000 ms: a local time computed from that and
    // the offset would fall in 1969, so a match shows that the stored text is passed on.
    full.capture_local = "2023-11-14T15:13:20.000";
    full.width = 1920;
    full.height = 1080;
    full.duration_ms = 12'500;
    full.size = 777;
    for (const auto& row : {undated, lat_only, full}) {
      if (auto r = i.upsert_photo(row); !r) return r;
    }
    // These rows produce the preview bits expected below. Photo 5 has 320 and 1600 made here,
    // giving 3. Photo 10 has the same sizes but its 1600 comes from the phone, which adds 4 and
    // gives 7. Photo 9 has only a 640, which sets no bit.
    for (const auto& p :
         {preview(5, 320, ix::preview_maker::kHere), preview(5, 1600, ix::preview_maker::kHere),
          preview(10, 320, ix::preview_maker::kHere), preview(10, 1600, ix::preview_maker::kPhone),
          preview(9, 640, ix::preview_maker::kHere)}) {
      if (auto r = i.upsert_preview(p); !r) return r;
    }
    return {};
  });

  auto items = lib->replica_items();
  ASSERT_TRUE(items.has_value()) << items.error().debug();
  // The first hash byte stands for the photo. Photo 5 was taken at 3000, 11 and 10 share 2000, and
  // 9 has no date.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> order;
  for (const auto& it : *items) order.emplace_back(it.hash.bytes[0], it.previews);
  // Newest first, ties by hash descending, undated last.
  EXPECT_EQ(order, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{
                       {5, 3}, {11, 0}, {10, 7}, {9, 0}}));
  // The order check above does not stop the test on failure; this one does, before items are read
  // by position.
  ASSERT_EQ(items->size(), 4u);

  EXPECT_EQ((*items)[0].rel_path, "Sam/P/5-first.jpg");
  EXPECT_EQ((*items)[0].mtime_ms, 55);
  EXPECT_EQ((*items)[2].coords, std::nullopt);
  // An item has no empty state for the capture time, so an undated photo reads as 0.
  EXPECT_EQ((*items)[3].capture_ms, 0);

  ReplicaItem want;
  want.hash = hash_of(11);
  want.size = 777;
  want.rel_path = "Sam/P/11.jpg";
  want.person = person_of(3);
  want.capture_ms = 2000;
  want.capture_offset_min = -420;
  want.media = ix::photo_media::kVideo;
  want.source_device = device(4);
  want.coords = std::pair<std::int64_t, std::int64_t>{480000000, -1160000000};
  want.width = 1920;
  want.height = 1080;
  want.duration_ms = 12'500;
  want.capture_local = "2023-11-14T15:13:20.000";
  want.mtime_ms = 1'700'000'000'000;
  EXPECT_EQ((*items)[1], want);
}

TEST_F(Replica, MoveEditFollowsOnlyTheExpectedContent) {
  std::int64_t id = 0;
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    id = insert(i, file_row("Sam/P/a.jpg", 1));
    insert(i, file_row("Sam/P/other.jpg", 2));
    return {};
  });
  ASSERT_TRUE(lib->mirror_moved("Sam/P/a.jpg", "Sam/Q/a.jpg", hash_of(1)).has_value());
  // The row at this path holds photo 2, not the expected photo 1, so it stays. That and the
  // unknown path below both count as success, not as errors.
  ASSERT_TRUE(lib->mirror_moved("Sam/P/other.jpg", "Sam/Q/other.jpg", hash_of(1)).has_value());
  ASSERT_TRUE(lib->mirror_moved("Sam/P/nothing.jpg", "Sam/Q/nothing.jpg", hash_of(1)).has_value());
  auto moved = lib->with_index([&](ix::Index& i) { return i.file_by_id(id); }).value().value();
  // The whole row is compared, so the move may change the path and nothing else; the id stays too.
  auto want = file_row("Sam/Q/a.jpg", 1);
  want.id = id;
  EXPECT_EQ(moved, want);
  EXPECT_EQ(sqlite3_lines(lib->index_path(), "SELECT rel_path FROM files ORDER BY rel_path"),
            "Sam/P/other.jpg\nSam/Q/a.jpg\n");
}

TEST_F(Replica, TrashEditKeepsThePhotoHereWhileAPersonFolderCopyIsLeft) {
  std::int64_t a = 0, b = 0, c = 0;
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    a = insert(i, file_row("Sam/P/a.jpg", 1));
    b = insert(i, file_row("Sam/P/b.jpg", 1));
    insert(i, file_row("Sam/P/gone.jpg", 1, ix::file_area::kPersonFolder, ix::file_state::kGone));
    insert(i, file_row("Elsewhere/a.jpg", 1, ix::file_area::kElsewhere));
    c = insert(i, file_row("Sam/P/c.jpg", 2));
    if (auto r = i.upsert_photo(photo_row(1)); !r) return r;
    return i.upsert_photo(photo_row(2));
  });
  // File b is still present, so photo 1 keeps status 1. Once b is trashed as well, the gone row
  // and the copy under Elsewhere do not count, and the status becomes 2.
  ASSERT_TRUE(lib->mirror_trashed(a, hash_of(1)).has_value());
  EXPECT_EQ(status_of(1), 1);
  ASSERT_TRUE(lib->mirror_trashed(b, hash_of(1)).has_value());
  EXPECT_EQ(status_of(1), 2);

  // A refused status change leaves the row where it was.
  refuse(*lib, "refuse_status", "BEFORE UPDATE OF status ON photos");
  const auto files_before = files_table();
  // File c is photo 2's only one, so trashing it needs the status change that is now refused. The
  // edit of the file row must be rolled back with it.
  auto failed = lib->mirror_trashed(c, hash_of(2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(files_table(), files_before);
  EXPECT_EQ(status_of(2), 1);
}

TEST_F(Replica, UndoTrashInsertsAtMostOnceAndMarksThePhotoHere) {
  auto old = file_row("Sam/P/a.jpg", 1);
  old.id = 42;
  old.disk_name = std::vector<std::uint8_t>{'S', 'a', 'm', '/', 'P', '/', 'a', '.', 'j', 'p', 'g'};
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    insert(i, file_row("Sam/P/taken.jpg", 3));
    for (std::uint8_t h : {1, 2, 3, 4}) {
      // Starts at status 2, so a later 1 can only come from the undo.
      if (auto r = i.upsert_photo(photo_row(h, 2)); !r) return r;
    }
    return {};
  });

  // Run twice with the same arguments: the second call finds the path taken and adds no row. The
  // inserted row gets a new id instead of 42, yet keeps the old disk name, whose bytes spell
  // Sam/P/a.jpg although the path is now Sam/P/back.jpg.
  ASSERT_TRUE(lib->mirror_untrashed(old, "Sam/P/back.jpg", hash_of(1)).has_value());
  ASSERT_TRUE(lib->mirror_untrashed(old, "Sam/P/back.jpg", hash_of(1)).has_value());
  EXPECT_EQ(sqlite3_lines(lib->index_path(),
                          "SELECT count(*), min(id) <> 42, hex(disk_name) FROM files "
                          "WHERE rel_path = 'Sam/P/back.jpg'"),
            "1|1|53616D2F502F612E6A7067\n");
  EXPECT_EQ(status_of(1), 1);
  // A row already at the path, or no old row: nothing inserted, still here.
  ASSERT_TRUE(lib->mirror_untrashed(old, "Sam/P/taken.jpg", hash_of(2)).has_value());
  ASSERT_TRUE(lib->mirror_untrashed(std::nullopt, "Sam/P/none.jpg", hash_of(3)).has_value());
  EXPECT_EQ(sqlite3_lines(lib->index_path(), "SELECT count(*) FROM files"), "2\n");
  EXPECT_EQ(status_of(2), 1);
  EXPECT_EQ(status_of(3), 1);

  refuse(*lib, "refuse_status", "BEFORE UPDATE OF status ON photos");
  const auto files_before = files_table();
  ASSERT_FALSE(lib->mirror_untrashed(old, "Sam/P/later.jpg", hash_of(4)).has_value());
  EXPECT_EQ(files_table(), files_before);
  EXPECT_EQ(status_of(4), 2);
}

TEST_F(Replica, RestoreBringsBackOnlyPhotosHeldElsewhere) {
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    for (std::uint8_t s : {1, 2, 3, 4}) {
      if (auto r = i.upsert_photo(photo_row(s, s)); !r) return r;
    }
    return {};
  });
  // Photo 5 has no row: the call still succeeds and creates none. Of the others only status 2
  // turns into 1, while 3 and 4 stay as they were.
  for (std::uint8_t h : {1, 2, 3, 4, 5}) ASSERT_TRUE(lib->mirror_restored(hash_of(h)).has_value());
  EXPECT_EQ(status_of(1), 1);
  EXPECT_EQ(status_of(2), 1);
  EXPECT_EQ(status_of(3), 3);
  EXPECT_EQ(status_of(4), 4);
  EXPECT_EQ(status_of(5), std::nullopt);
}

}  // namespace
