// A Viewer's catalogue of the Photo home's photos: what each item becomes in
// the index, what is refused, the completion mark and the role word, and
// the batches that let other writers in between.

#include <atomic>
#include <limits>
#include <thread>

#include "qor/testkit/files.hpp"
#include "viewer_fixture.hpp"

namespace viewer_catalogue_test {

using namespace library_test;

namespace {

using Report = viewer::CatalogueReport;

// These tests pass lists of items to a library opened as a Viewer, then compare the returned
// counts with the photo and catalogue rows left in the index. The three numbers in a report are
// photos added, known entries changed and items skipped, in that order. The fixture's clock is set
// by hand where a stored time is compared exactly, and the library is reopened where state must
// come from the index and not from memory. Row counts are read through a second, read-only
// connection, so they show only committed work; the batch tests rely on this to see where one
// transaction ends and the next begins.
std::uint64_t photo_rows(const fs::path& index_path) {
  auto reader = ix::Index::open_reader_timed(index_path).value();
  auto st = reader.first.conn().prepare("SELECT COUNT(*) FROM photos").value();
  EXPECT_TRUE(st.step().value());
  return static_cast<std::uint64_t>(st.column_i64(0));
}

TEST_F(ViewerTest, EmptyListOnlyMarksThePassBegun) {
  ASSERT_TRUE(lib->is_viewer());
  const auto [before, running_before] = lib->catalogue_fill();
  EXPECT_FALSE(running_before);
  EXPECT_EQ(lib->store_catalogue({}).value(), Report{});
  const auto [after, running_after] = lib->catalogue_fill();
  // A pass moves the counter by two even with nothing to store, so comparing two readings shows
  // that a pass ran in between although the running flag is false both times.
  EXPECT_EQ(after, before + 2);
  EXPECT_FALSE(running_after);
  EXPECT_EQ(meta(viewer::kCatalogueCompleteKey), "0");
  EXPECT_FALSE(lib->photo_state(hash_of(1)).value().has_value());
  EXPECT_TRUE(lib->catalogue_first_fill());
}

TEST_F(ViewerTest, UnsafePathsAreSkippedWithoutRows) {
  // Each path breaks a different rule: no folder, a parent step, a dot step, an empty step, a
  // backslash, two refused top folders, an empty path and an embedded NUL. The last one needs its
  // explicit length of 11, because a plain literal would be cut at the NUL and become just "An".
  const std::vector<std::string> bad = {"a.jpg",
                                        "Anna/../a.jpg",
                                        "Anna/./a.jpg",
                                        "Anna//a.jpg",
                                        "Anna\\x/a.jpg",
                                        ".qor/x/a.jpg",
                                        "Albums/x/a.jpg",
                                        "",
                                        std::string("An\0na/a.jpg", 11)};
  std::vector<qor_library::replica::ReplicaItem> items;
  for (std::size_t i = 0; i < bad.size(); ++i)
    items.push_back(item(static_cast<std::uint8_t>(i + 1), bad[i]));
  // A refused item does not fail the call. It is counted as skipped and the pass goes on, so nine
  // bad paths give 0 added, 0 changed, 9 skipped.
  EXPECT_EQ(lib->store_catalogue(items).value(), (Report{0, 0, bad.size()}));
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i]);
    EXPECT_FALSE(photo(hash_of(static_cast<std::uint8_t>(i + 1))).has_value());
    EXPECT_FALSE(entry(hash_of(static_cast<std::uint8_t>(i + 1))).has_value());
  }
  // Storing a catalogue writes index rows only; no folder from an item's path may appear in the
  // library.
  EXPECT_FALSE(fs::exists(library / "Anna"));
}

TEST_F(ViewerTest, NewItemBecomesAnElsewherePhotoRow) {
  clock->set_wall_ms(1'800'000'000'000);
  // The name is spelled with a plain e followed by a combining accent (CC 81). The photo row below
  // must hold the single composed character (C3 A9), while the catalogue entry keeps the path
  // bytes exactly as they came.
  auto it = item(1, "Anna/2023/Cafe\xCC\x81.jpg");
  // Coordinates are degrees times ten million, so these are 51.5 and -0.1.
  it.coords.emplace(515'000'000, -1'000'000);
  it.duration_ms = 1234;
  EXPECT_EQ(lib->store_catalogue(std::vector{it}).value(), (Report{1, 0, 0}));
  const auto row = photo(it.hash).value();
  EXPECT_EQ(row.status, ix::photo_status::kElsewhere);
  EXPECT_EQ(row.source, ix::photo_source::kComputer);
  EXPECT_EQ(row.size, it.size);
  EXPECT_EQ(row.person, it.person);
  EXPECT_EQ(row.source_device, it.source_device);
  EXPECT_EQ(row.original_name, "Caf\xC3\xA9.jpg");
  EXPECT_FALSE(row.mime.has_value());
  EXPECT_EQ(row.capture_ms, it.capture_ms);
  EXPECT_EQ(row.capture_offset_min, 60);
  // 2023-11-14T22:13:20Z at +60.
  EXPECT_EQ(row.capture_local, "2023-11-14T23:13:20.000");
  EXPECT_EQ(row.capture_source, 5);
  EXPECT_EQ(row.lat_e7, 515'000'000);
  EXPECT_EQ(row.lon_e7, -1'000'000);
  EXPECT_EQ(row.width, 4032u);
  EXPECT_EQ(row.duration_ms, 1234u);
  EXPECT_EQ(row.received_ms, 1'800'000'000'000);
  EXPECT_FALSE(row.gps_corrected);
  EXPECT_EQ(entry(it.hash),
            (ix::ViewerEntry{it.hash, it.rel_path, it.mtime_ms, 1, 1'800'000'000'000}));
}

TEST_F(ViewerTest, CaptureTimesAndOffsets) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t capture_ms;
    std::optional<std::int32_t> offset;
    std::optional<std::string> local;  // none: compared only for being set
    std::uint8_t source;
  };
  // A capture time of 0 means unknown. -1 is one millisecond before the epoch and must round down
  // into 1969, not towards zero. The extreme times and offsets would overflow if simply added
  // together, so for them the test asks only that some local text is produced and that the stored
  // values are unchanged.
  const std::vector<Case> cases = {
      {0, 60, std::nullopt, 7},
      // No offset: this computer's zone (+120) gives the local text.
      {1'700'000'000'000, std::nullopt, "2023-11-15T00:13:20.000", 5},
      {-1, 0, "1969-12-31T23:59:59.999", 5},
      {kMax, std::numeric_limits<std::int32_t>::max(), std::nullopt, 5},
      {kMin, std::numeric_limits<std::int32_t>::min(), std::nullopt, 5},
      {kMax, std::nullopt, std::nullopt, 5},
  };
  std::vector<qor_library::replica::ReplicaItem> items;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto it = item(static_cast<std::uint8_t>(i + 1));
    it.capture_ms = cases[i].capture_ms;
    it.capture_offset_min = cases[i].offset;
    items.push_back(it);
  }
  EXPECT_EQ(lib->store_catalogue(items).value().added, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto row = photo(items[i].hash).value();
    EXPECT_EQ(row.capture_source, cases[i].source);
    // The offset is stored as received, even beside an unknown time. When it is missing the column
    // stays empty: the computer's zone shapes the local text but is not recorded as the photo's
    // offset.
    EXPECT_EQ(row.capture_offset_min, cases[i].offset);
    if (cases[i].capture_ms == 0) {
      EXPECT_FALSE(row.capture_ms.has_value());
      EXPECT_FALSE(row.capture_local.has_value());
      continue;
    }
    EXPECT_EQ(row.capture_ms, cases[i].capture_ms);
    ASSERT_TRUE(row.capture_local.has_value());
    if (cases[i].local) {
      EXPECT_EQ(row.capture_local, cases[i].local);
    }
  }
}

TEST_F(ViewerTest, KnownItemsAreRewrittenAndCountedOnlyWhenChanged) {
  clock->set_wall_ms(1'800'000'000'000);
  auto a = item(1), b = item(2, "Anna/2023/b.jpg"), c = item(3, "Anna/2023/c.jpg");
  ASSERT_EQ(lib->store_catalogue(std::vector{a, b, c}).value(), (Report{3, 0, 0}));
  clock->set_wall_ms(1'800'000'009'000);
  b.mtime_ms += 1;
  c.previews = 3;
  a.size = 1;  // the photo row is not rewritten for a known photo
  EXPECT_EQ(lib->store_catalogue(std::vector{a, b, c}).value(), (Report{0, 2, 0}));
  // Item a counts as unchanged, yet its entry still gets the new seen time. The report of 2
  // therefore covers b and c only, although three entries were written.
  EXPECT_EQ(entry(a.hash)->seen_ms, 1'800'000'009'000);
  EXPECT_EQ(entry(b.hash)->modified, b.mtime_ms);
  EXPECT_EQ(entry(c.hash)->previews, 3u);
  EXPECT_EQ(photo(a.hash)->size, 1001u);
  EXPECT_EQ(photo(a.hash)->received_ms, 1'800'000'000'000);
}

TEST_F(ViewerTest, PhotosHeldHereOrDeletedHereAreSkipped) {
  const auto here = item(1), deleted = item(2, "Anna/2023/d.jpg");
  auto row = photo_row(here.hash, 5, ix::photo_status::kHere);
  put_photo(row);
  delete_here(deleted.hash, deleted.size);
  EXPECT_EQ(lib->store_catalogue(std::vector{here, deleted}).value(), (Report{0, 0, 2}));
  // The whole row is compared, so a skipped item may not alter any column of a photo held here.
  EXPECT_EQ(photo(here.hash), row);
  EXPECT_FALSE(entry(here.hash).has_value());
  EXPECT_FALSE(photo(deleted.hash).has_value());
}

TEST_F(ViewerTest, SetViewerReadsOrWritesTheCompletionMark) {
  // No mark and no catalogue photo: not complete, nothing written.
  ASSERT_TRUE(lib->set_viewer(true).has_value());
  EXPECT_TRUE(lib->catalogue_first_fill());
  EXPECT_FALSE(meta(viewer::kCatalogueCompleteKey).has_value());

  // Catalogue photos without a mark (an older library): complete.
  auto row = photo_row(hash_of(1), 5, ix::photo_status::kElsewhere);
  put_photo(row);
  // Reopening drops what the library remembers. The first fill still reads as unfinished
  // afterwards, until set_viewer looks at the index and settles it.
  reopen_viewer();
  EXPECT_TRUE(lib->catalogue_first_fill());
  ASSERT_TRUE(lib->set_viewer(true).has_value());
  EXPECT_FALSE(lib->catalogue_first_fill());
  EXPECT_EQ(meta(viewer::kCatalogueCompleteKey), "1");

  // Only the exact "1" counts.
  for (const std::string mark : {"0", "1 ", "true", ""}) {
    SCOPED_TRACE(mark);
    ASSERT_TRUE(lib->with_index(
        [&](ix::Index& i) { return i.set_meta(viewer::kCatalogueCompleteKey, mark); }));
    reopen_viewer();
    ASSERT_TRUE(lib->set_viewer(true).has_value());
    EXPECT_TRUE(lib->catalogue_first_fill());
  }
  // This takes effect in the open library at once, with no reopen or set_viewer call in between.
  ASSERT_TRUE(lib->mark_catalogue_complete().has_value());
  EXPECT_FALSE(lib->catalogue_first_fill());
  EXPECT_EQ(meta(viewer::kCatalogueCompleteKey), "1");

  ASSERT_TRUE(lib->set_viewer(false).has_value());
  EXPECT_FALSE(lib->is_viewer());
  EXPECT_FALSE(lib->catalogue_first_fill());
  EXPECT_EQ(meta(viewer::kCatalogueCompleteKey), "1");
}

TEST_F(ViewerTest, TheFirstHoldMarksThePassOnlyOnAViewer) {
  ASSERT_TRUE(lib->set_viewer(false).has_value());
  {
    // The hold lasts as long as this object, so it needs a name and a scope of its own; the
    // running flag drops when the block ends.
    const auto hold = lib->hold_catalogue_open();
    EXPECT_TRUE(lib->catalogue_store_running());
  }
  EXPECT_FALSE(lib->catalogue_store_running());
  EXPECT_FALSE(lib->with_index([](ix::Index& i) { return i.meta(viewer::kCatalogueCompleteKey); })
                   .value()
                   .has_value());
  ASSERT_TRUE(lib->set_viewer(true).has_value());
  ASSERT_TRUE(lib->mark_catalogue_complete().has_value());
  const auto first = lib->hold_catalogue_open();
  const auto second = lib->hold_catalogue_open();
  // A mark already there stays.
  EXPECT_EQ(meta(viewer::kCatalogueCompleteKey), "1");
  // Four fits a counter that moves once when a hold opens and once when it ends: two for the
  // closed hold above, one each for the two still open here.
  EXPECT_EQ(lib->catalogue_fill().first, 4u);
}

TEST_F(ViewerTest, NoteRoleWritesOnlyAChangedRole) {
  // The raw bytes are compared and the clock is moved first, so even a rewrite that changed
  // nothing but the written time would be noticed.
  const std::string before = qor_testkit::read_file(paths.family_json);
  auto expected = read_family();
  clock->set_wall_ms(1'900'000'000'000);
  ASSERT_TRUE(lib->note_role("viewer").has_value());
  EXPECT_EQ(qor_testkit::read_file(paths.family_json), before);

  ASSERT_TRUE(lib->note_role("mirror").has_value());
  expected.role = "mirror";
  expected.written_ms = 1'900'000'000'000;
  EXPECT_EQ(read_family(), expected);
  // The open library answers the new role at once, as the engine's
  // information does after a computer lowered its own role.
  EXPECT_EQ(lib->role(), "mirror");
  // Changed back within the same open, the file follows again.
  clock->set_wall_ms(1'900'000'000'500);
  // The role has to be compared with the current one. Against the role read at opening, "viewer"
  // would look unchanged and the file would be left saying "mirror".
  ASSERT_TRUE(lib->note_role("viewer").has_value());
  EXPECT_EQ(read_family().role, "viewer");
  EXPECT_EQ(read_family().written_ms, 1'900'000'000'500u);
  EXPECT_EQ(lib->role(), "viewer");
}

TEST_F(ViewerTest, ViewerItemsListOwnPhotosThenTheCatalogueOnce) {
  const std::string bytes = jpeg_bytes(5);
  const auto own = stored(lib->store(part(bytes, "own.jpg", person(2).text())));
  // This item carries the hash of a photo the library already holds. It is skipped when stored,
  // which is why the list below has three items and not four.
  auto same = item(9);
  same.hash = own.hash;
  ASSERT_EQ(lib->store_catalogue(std::vector{same, item(1), item(2, "Anna/2023/b.jpg")}).value(),
            (Report{2, 0, 1}));
  ASSERT_TRUE(lib->with_index([&](ix::Index& i) {
    return i.upsert_preview({hash_of(2), 1600, 10, 3, 1});
  }));
  const auto items = lib->viewer_items().value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].hash, own.hash);
  std::map<Hash32, qor_library::replica::ReplicaItem> by_hash;
  // emplace reports false for a hash that is already in the map, so this line fails on a
  // duplicate.
  for (const auto& it : items) EXPECT_TRUE(by_hash.emplace(it.hash, it).second);
  const auto& b = by_hash.at(hash_of(2));
  EXPECT_EQ(b.rel_path, "Anna/2023/b.jpg");
  EXPECT_EQ(b.previews,
            qor_library::replica::preview_bits::kLarge);  // what is here, not the home's bits
  EXPECT_EQ(b.mtime_ms, item(2).mtime_ms);
  EXPECT_EQ(b.capture_local, "2023-11-14T23:13:20.000");
  // The item was stored with a preview bit set, but no preview of it is held here, so the list
  // reports none.
  EXPECT_EQ(by_hash.at(hash_of(1)).previews, 0u);

  const auto counts = lib->viewer_counts().value();
  EXPECT_EQ(counts, (ix::ViewerCounts{2, 2}));
}

TEST_F(ViewerTest, BatchesOfAThousandLetAQueuedWriterGoFirst) {
  std::vector<std::string> order;
  std::vector<std::uint64_t> rows_at_start;
  std::thread queued;
  // The hook runs at the start of each batch and counts the rows committed so far.
  seams.catalogue_batch = [&](std::size_t batch) {
    rows_at_start.push_back(photo_rows(paths.index));
    order.push_back("batch " + std::to_string(batch));
    // Only the first batch may start the thread: assigning to a std::thread that is still joinable
    // ends the program.
    if (batch != 0) return;
    // The hook does not return until the writer is waiting in the queue. That fixes the order: the
    // writer is already in line when batch 0 finishes, so it must get its turn before batch 1.
    queued = std::thread([this, &order] {
      ASSERT_TRUE(lib->with_index([&](ix::Index&) -> qor_library::index::Result<void> {
        order.push_back("writer");
        return {};
      }));
    });
    while (lib->writer_waiters() == 0) std::this_thread::yield();
  };
  reopen_viewer();
  std::vector<qor_library::replica::ReplicaItem> items;
  for (std::uint32_t i = 0; i < 2500; ++i) {
    auto it = item(0, "Anna/2023/" + std::to_string(i) + ".jpg");
    // One byte cannot tell 2500 items apart, so the index is spread over two. For example, 300
    // becomes 44 and 1.
    it.hash.bytes[0] = static_cast<std::uint8_t>(i);
    it.hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    items.push_back(it);
  }
  const auto report = lib->store_catalogue(items);
  // Join before the assertion below, since a failed ASSERT returns early and would destroy a
  // joinable thread.
  queued.join();
  ASSERT_TRUE(report.has_value()) << report.error().debug();
  EXPECT_EQ(*report, (Report{2500, 0, 0}));
  // 2500 items split into 1000, 1000 and 500, and each batch is committed before the next one
  // starts.
  EXPECT_EQ(rows_at_start, (std::vector<std::uint64_t>{0, 1000, 2000}));
  EXPECT_EQ(order, (std::vector<std::string>{"batch 0", "writer", "batch 1", "batch 2"}));
}

TEST_F(ViewerTest, AFailedBatchKeepsTheEarlierOnes) {
  ASSERT_TRUE(lib->set_viewer(true).has_value());
  std::vector<qor_library::replica::ReplicaItem> items;
  for (std::uint32_t i = 0; i < 1500; ++i) {
    auto it = item(0, "Anna/2023/" + std::to_string(i) + ".jpg");
    it.hash.bytes[0] = static_cast<std::uint8_t>(i);
    it.hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    items.push_back(it);
  }
  // The 1201st item (in the second batch) cannot be written.
  ASSERT_TRUE(lib->with_index([&](ix::Index& i) {
    // The trigger aborts the insert of one catalogue entry, which makes the store fail partway
    // through its second batch.
    return i.conn().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON viewer_catalogue WHEN NEW.rel_path = "
        "'Anna/2023/1200.jpg' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  const auto report = lib->store_catalogue(items);
  ASSERT_FALSE(report.has_value());
  // Items 1000 to 1199 came before the refused one in the same batch and are rolled back with it,
  // photo rows included. Only the first, committed batch remains.
  EXPECT_EQ(photo_rows(paths.index), 1000u);
  // The running flag must be cleared on the failure path too.
  EXPECT_FALSE(lib->catalogue_store_running());
}

}  // namespace

}  // namespace viewer_catalogue_test
