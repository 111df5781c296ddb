/*
 * Drives the library's store with single received files and checks where each lands, under which
 * name, and what the index, the received list and the incoming files look like afterwards. A part
 * is moved into the store, so tests that check its files are gone copy the paths first. Many tests
 * seed the disk or the index beforehand, with a taken name, identical bytes, or a gone or missing
 * row, so that the store meets a chosen earlier state. The dated files share one capture time and
 * so compete for names in one month folder.
 */
#include "qor/library/incoming/record.hpp"
#include "qor/testkit/command.hpp"
#include "store_fixture.hpp"

using namespace library_test;

namespace {

constexpr std::int64_t kTaken = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
// Where a file taken at kTaken goes when no person or device folder is known for it: the fallback
// names, then year and month.
const std::string kMonth = "Person/Device/2023/11";

class StoreFromTest : public StoreTest {};

TEST_F(StoreFromTest, RefusesPhotosDeletedHere) {
  // On the deleted-here list whatever the index says, and status 4 alone.
  const std::string listed = jpeg_bytes(1);
  delete_here(qor_record::crypto::blake3_256(listed), listed.size());
  const std::string status4 = jpeg_bytes(2);
  // This one is not on the list, so the refusal can only come from the status of its photo row.
  put_photo(photo_row(qor_record::crypto::blake3_256(status4), status4.size(),
                      ix::photo_status::kDeletedHere));

  for (const std::string* bytes : {&listed, &status4}) {
    auto f = part(*bytes, "IMG_1.jpg", std::nullopt, taken(kTaken));
    const auto p = f.part_path, m = f.meta_path;
    auto r = lib->store(std::move(f));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    ASSERT_TRUE(std::holds_alternative<StoreOutcome::RefusedDeleted>(r->value));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists(m));
    EXPECT_TRUE(files(qor_record::crypto::blake3_256(*bytes)).empty());
  }
  // Not even the month folder is made for a refused file.
  EXPECT_FALSE(fs::exists(library / kMonth));
  EXPECT_EQ(received_text().find("IMG_1"), std::string::npos);
  // The refusal of a listed photo does not add a photo row either.
  EXPECT_EQ(photo(qor_record::crypto::blake3_256(listed)), std::nullopt);
}

TEST_F(StoreFromTest, NewPhotoGoesToItsMonthWithRowsAndListLine) {
  const std::string bytes = jpeg_bytes(3);
  auto f = part(bytes, "IMG_1.jpg", std::nullopt, taken(kTaken));
  const auto p = f.part_path, m = f.meta_path;
  const auto s = stored(lib->store(std::move(f)));
  EXPECT_EQ(s.rel_path, kMonth + "/IMG_1.jpg");
  EXPECT_FALSE(s.already_here);
  EXPECT_FALSE(s.restored);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(m));
  EXPECT_EQ(qor_testkit::read_file(library / s.rel_path), bytes);
  // The stored file is given the capture time as its modification time, and the file row below
  // records the same value.
  EXPECT_EQ(mtime_ms(library / s.rel_path), kTaken);

  const auto row = photo(s.hash).value();
  EXPECT_EQ(row.status, ix::photo_status::kHere);
  EXPECT_EQ(row.source, ix::photo_source::kPhone);
  EXPECT_EQ(row.source_device, phone);
  EXPECT_EQ(row.person, std::nullopt);
  EXPECT_EQ(row.mime, "image/jpeg");
  EXPECT_EQ(row.original_name, "IMG_1.jpg");
  EXPECT_EQ(row.capture_ms, kTaken);
  EXPECT_EQ(row.capture_local, "2023-11-14T22:13:20.000");
  EXPECT_EQ(row.capture_source, 5);
  EXPECT_EQ(row.width, 64u);
  const auto rows = files(s.hash);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rel_path, s.rel_path);
  EXPECT_EQ(rows[0].state, ix::file_state::kPresent);
  EXPECT_EQ(rows[0].mtime_ms, kTaken);
  EXPECT_TRUE(rows[0].file_id.has_value());
  EXPECT_NE(received_text().find(kMonth + "/IMG_1.jpg"), std::string::npos);

  // The same bytes again: already here, nothing placed.
  auto again = part(bytes, "other.jpg", std::nullopt, taken(kTaken));
  const auto p2 = again.part_path;
  const auto s2 = stored(lib->store(std::move(again)));
  EXPECT_TRUE(s2.already_here);
  // The bytes are found by their hash, so the answer is the path of the first store and the name
  // other.jpg is not used.
  EXPECT_EQ(s2.rel_path, s.rel_path);
  EXPECT_FALSE(fs::exists(p2));
  EXPECT_EQ(files(s.hash).size(), 1u);
}

TEST_F(StoreFromTest, PersonFoldersFromTheOwners) {
  // A person text that does not parse is no person.
  auto f = part(jpeg_bytes(4), "a.jpg", "not a person", taken(kTaken));
  // An unreadable person does not fail the store; the file goes to the fallback folders.
  EXPECT_EQ(stored(lib->store(std::move(f))).rel_path, kMonth + "/a.jpg");
  // A person the owners know nothing of: still the fallback folders, the
  // person kept on the row.
  auto g = part(jpeg_bytes(5), "b.jpg", person(3).text(), taken(kTaken));
  const auto s = stored(lib->store(std::move(g)));
  EXPECT_EQ(s.rel_path, kMonth + "/b.jpg");
  EXPECT_EQ(photo(s.hash)->person, person(3));
}

TEST_F(StoreFromTest, UndatedFileKeepsItsTime) {
  clock->set_wall_ms(1'600'000'000'000);  // a clock too early to date anything
  const std::string bytes = png_bytes(1);
  auto f = part(bytes, "scan", std::nullopt, std::nullopt);
  // Read before the store, which moves the file away from this path.
  const auto before = mtime_ms(f.part_path);
  const auto s = stored(lib->store(std::move(f)));
  // With no date the file goes to unknown-date/00 instead of a year and month, and the name scan,
  // which has no extension, gains .png.
  EXPECT_EQ(s.rel_path, "Person/Device/unknown-date/00/scan.png");
  // There is no capture time to set here, so the file's earlier time must survive the move.
  EXPECT_EQ(mtime_ms(library / s.rel_path), before);
  EXPECT_EQ(photo(s.hash)->capture_source, 7);
}

TEST_F(StoreFromTest, NameTakenInAnotherCaseIsNumbered) {
  fs::create_directories(library / kMonth);
  qor_testkit::write_file(library / kMonth / "img_1.JPG", "something else");
  auto f = part(jpeg_bytes(6), "IMG_1.jpg", std::nullopt, taken(kTaken));
  // img_1.JPG blocks IMG_1.jpg even where the file system would let both exist. The number goes
  // before the extension, and the received spelling is kept.
  EXPECT_EQ(stored(lib->store(std::move(f))).rel_path, kMonth + "/IMG_1 (2).jpg");
}

// The folder's names are kept between stores into it: names placed by
// the stores themselves count, and a name another program put there
// counts once the folder changed (its change time is set apart from the
// store's, as a later change gives it).
TEST_F(StoreFromTest, NamesOfEarlierStoresAndOfOtherProgramsAreTakenIntoTheSameFolder) {
  auto first = part(jpeg_bytes(20), "IMG_5.jpg", std::nullopt, taken(kTaken));
  EXPECT_EQ(stored(lib->store(std::move(first))).rel_path, kMonth + "/IMG_5.jpg");
  auto again = part(jpeg_bytes(21), "img_5.JPG", std::nullopt, taken(kTaken));
  // The name clashes with IMG_5.jpg, which the store above placed, so names added by stores are
  // known without any change from outside.
  EXPECT_EQ(stored(lib->store(std::move(again))).rel_path, kMonth + "/img_5 (2).JPG");

  const fs::path month = library / kMonth;
  qor_testkit::write_file(month / "IMG_6.JPG", "made by another program");
  // Set five seconds back, not forward: a folder time that merely differs from the remembered one
  // must be enough for the names to be read again.
  const auto moved = fs::last_write_time(month) - std::chrono::seconds(5);
  fs::last_write_time(month, moved);
  auto third = part(jpeg_bytes(22), "img_6.jpg", std::nullopt, taken(kTaken));
  EXPECT_EQ(stored(lib->store(std::move(third))).rel_path, kMonth + "/img_6 (2).jpg");
}

// A file with the same bytes already has the wanted name but no rows. The store takes it over and
// records it, rather than placing a second copy as IMG_1 (2).jpg.
TEST_F(StoreFromTest, IdenticalUnrecordedFileIsAdopted) {
  const std::string bytes = jpeg_bytes(7);
  fs::create_directories(library / kMonth);
  qor_testkit::write_file(library / kMonth / "IMG_1.jpg", bytes);
  auto f = part(bytes, "IMG_1.jpg", std::nullopt, taken(kTaken));
  const auto p = f.part_path;
  const auto s = stored(lib->store(std::move(f)));
  EXPECT_EQ(s.rel_path, kMonth + "/IMG_1.jpg");
  EXPECT_FALSE(fs::exists(p));
  // One entry in the folder shows that no numbered copy was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(library / kMonth), fs::directory_iterator()), 1);
  EXPECT_EQ(files(s.hash).size(), 1u);
}

// The numbered names are looked through up to the first free one: an
// identical file under the next number is taken in, one past a gap is not.
TEST_F(StoreFromTest, NumberedUnrecordedCopiesUpToTheFirstFreeName) {
  struct Case {
    std::string stem;
    std::string same;  // the name holding the received bytes
    std::string stored_as;
  };
  // For IMG_A the plain name holds other bytes and (2) holds the received ones, so (2) is adopted.
  // For IMG_B the plain name is taken too, but (2) is free, so the search stops and the file is
  // placed there; the identical (3) stays on disk without a row.
  const std::vector<Case> cases = {
      {"IMG_A", "IMG_A (2).jpg", "IMG_A (2).jpg"},
      {"IMG_B", "IMG_B (3).jpg", "IMG_B (2).jpg"},
  };
  fs::create_directories(library / kMonth);
  int n = 20;
  for (const auto& c : cases) {
    const std::string bytes = jpeg_bytes(n++);
    qor_testkit::write_file(library / kMonth / (c.stem + ".jpg"), "something else");
    qor_testkit::write_file(library / kMonth / c.same, bytes);
    auto f = part(bytes, c.stem + ".jpg", std::nullopt, taken(kTaken));
    const auto s = stored(lib->store(std::move(f)));
    EXPECT_EQ(s.rel_path, kMonth + "/" + c.stored_as);
    EXPECT_EQ(files(s.hash).size(), 1u) << c.stored_as;
  }
  // Nothing else was written: the two files of each case and the one new.
  EXPECT_EQ(std::distance(fs::directory_iterator(library / kMonth), fs::directory_iterator()), 5);
}

TEST_F(StoreFromTest, AllFilesGoneStoresAnewAndDropsTheGoneRows) {
  const std::string bytes = jpeg_bytes(8);
  const Hash32 h = qor_record::crypto::blake3_256(bytes);
  put_photo(photo_row(h, bytes.size(), ix::photo_status::kHere));
  // The photo row says here, but its only file is gone, so the bytes do not count as already here
  // and the file is placed anew.
  put_file(file_row(h, "Person/Device/2020/01/gone.jpg", bytes.size(), ix::file_state::kGone));
  const auto s = stored(lib->store(part(bytes, "IMG_9.jpg", std::nullopt, taken(kTaken))));
  // A gone row does not decide the place: the file goes to the month of its capture, not back to
  // 2020/01.
  EXPECT_EQ(s.rel_path, kMonth + "/IMG_9.jpg");
  // restored is kept for photos that were missing or deleted, not for one whose file row was
  // merely gone.
  EXPECT_FALSE(s.restored);
  const auto rows = files(h);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rel_path, s.rel_path);
  // Unlike a missing photo that comes back, this one takes the newly received name on its photo
  // row.
  EXPECT_EQ(photo(h)->original_name, "IMG_9.jpg");
}

TEST_F(StoreFromTest, GoneRowAtTheStoredPathIsReused) {
  // With and without a photo row of the bytes.
  for (const bool with_photo : {true, false}) {
    const std::string bytes = jpeg_bytes(with_photo ? 12 : 13);
    const Hash32 h = qor_record::crypto::blake3_256(bytes);
    const std::string name = with_photo ? "IMG_7.jpg" : "IMG_8.jpg";
    if (with_photo) put_photo(photo_row(h, bytes.size(), ix::photo_status::kHere));
    // The row lies at exactly the path the store will choose, so it stands in the way of a new row
    // for that path.
    const std::int64_t id =
        put_file(file_row(h, kMonth + "/" + name, bytes.size(), ix::file_state::kGone));
    const auto s = stored(lib->store(part(bytes, name, std::nullopt, taken(kTaken))));
    EXPECT_EQ(s.rel_path, kMonth + "/" + name);
    const auto rows = files(h);
    ASSERT_EQ(rows.size(), 1u);
    // The same id and the seeded first_seen_ms of 77 show that the old row was updated in place,
    // not deleted and inserted again.
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].first_seen_ms, 77);
    EXPECT_EQ(rows[0].state, ix::file_state::kPresent);
    EXPECT_EQ(rows[0].size, bytes.size());
  }
}

// A photo marked missing returns to the folder of its missing file, whatever its capture date
// says. If the old name is free it is used again; if another photo has it, the folder stays but
// the received name is taken. So the two runs give P/D/2020/01/Old.jpg and P/D/2020/02/new
// name.jpg.
TEST_F(StoreFromTest, MissingPhotoComesBackToItsPlace) {
  for (const bool name_taken : {false, true}) {
    SCOPED_TRACE(name_taken);
    const std::string bytes = jpeg_bytes(name_taken ? 10 : 9);
    const Hash32 h = qor_record::crypto::blake3_256(bytes);
    const std::string folder = name_taken ? "P/D/2020/02" : "P/D/2020/01";
    put_photo(photo_row(h, bytes.size(), ix::photo_status::kMissing));
    const std::int64_t id =
        put_file(file_row(h, folder + "/Old.jpg", bytes.size(), ix::file_state::kMissing));
    // A second row of the same photo, gone and not missing: it must not be picked as the place to
    // return to, and it is dropped by the store.
    put_file(file_row(h, "P/D/2020/03/other.jpg", bytes.size(), ix::file_state::kGone));
    // An open report about the missing file, which the store has to close when the photo is back.
    ASSERT_TRUE(lib->with_index([&](ix::Index& i) {
                     return i.add_report(ix::report_kind::kMissingFile, h, folder + "/Old.jpg", 10);
                   })
                    .has_value());
    if (name_taken) {
      fs::create_directories(library / folder);
      // old.JPG blocks Old.jpg, since names are compared without regard to case.
      qor_testkit::write_file(library / folder / "old.JPG", "another photo");
    }
    const auto s = stored(lib->store(part(bytes, "new name.jpg", std::nullopt, taken(kTaken))));
    EXPECT_TRUE(s.restored);
    EXPECT_EQ(s.rel_path, folder + (name_taken ? "/new name.jpg" : "/Old.jpg"));
    const auto rows = files(h);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, ix::file_state::kPresent);
    // Only a return to the very same path keeps the old file row with its id and first-seen time.
    if (!name_taken) {
      EXPECT_EQ(rows[0].id, id);
      EXPECT_EQ(rows[0].first_seen_ms, 77);
    }
    const auto row = photo(h).value();
    EXPECT_EQ(row.status, ix::photo_status::kHere);
    EXPECT_EQ(row.original_name, "old.jpg");  // the rest of the row stays
    const auto open =
        lib->with_index([](ix::Index& i) { return i.open_reports(ix::report_kind::kMissingFile); });
    EXPECT_TRUE(open.value().empty());
  }
}

TEST_F(StoreFromTest, RefusedCommitLeavesThePlacedFileToBeAdopted) {
  // A deferred constraint that fails only at COMMIT, after the file moved.
  ASSERT_TRUE(lib->with_index([](ix::Index& i) {
                   // The trigger adds a child row whose parent 1 does not exist. As the constraint
                   // is deferred, the insert into files succeeds and only COMMIT fails, by which
                   // time the file is already in its folder.
                   return i.conn().exec(
                       "PRAGMA foreign_keys = ON;"
                       "CREATE TABLE refuse_parent(id INTEGER PRIMARY KEY);"
                       "CREATE TABLE refuse_child(p INTEGER REFERENCES refuse_parent(id) "
                       "DEFERRABLE INITIALLY DEFERRED);"
                       "CREATE TRIGGER refuse AFTER INSERT ON files BEGIN "
                       "INSERT INTO refuse_child VALUES (1); END;");
                 })
                  .has_value());
  const std::string bytes = jpeg_bytes(11);
  auto r = lib->store(part(bytes, "IMG_1.jpg", std::nullopt, taken(kTaken)));
  ASSERT_FALSE(r.has_value());
  const Hash32 h = qor_record::crypto::blake3_256(bytes);
  // The placed file is not taken back when the commit fails; only the rows are lost.
  EXPECT_TRUE(fs::exists(library / kMonth / "IMG_1.jpg"));
  // The trigger has to go before the second store, or its commit would be refused in the same way.
  ASSERT_TRUE(lib->with_index([](ix::Index& i) {
                   return i.conn().exec(
                       "DROP TRIGGER refuse; DROP TABLE refuse_child; DROP TABLE refuse_parent;");
                 })
                  .has_value());
  // Reopened so that the checks read what the index kept, which must be nothing of the failed
  // store.
  reopen();
  EXPECT_TRUE(files(h).empty());
  EXPECT_EQ(photo(h), std::nullopt);

  // The sender tries again with the same bytes. The file left behind is found under the wanted
  // name and adopted, so the folder still holds one file and it now has its row.
  const auto s = stored(lib->store(part(bytes, "IMG_1.jpg", std::nullopt, taken(kTaken))));
  EXPECT_EQ(s.rel_path, kMonth + "/IMG_1.jpg");
  EXPECT_EQ(std::distance(fs::directory_iterator(library / kMonth), fs::directory_iterator()), 1);
  EXPECT_EQ(files(h).size(), 1u);
}

TEST_F(StoreFromTest, OutsideToolsAgreeWithTheStore) {
  // The outside tools may not be installed, in which case the test is skipped and does not fail.
  if (!qor_testkit::have_tool("/usr/bin/b3sum") || !qor_testkit::have_tool("/usr/bin/sqlite3")) {
    GTEST_SKIP() << "b3sum or sqlite3 missing";
  }
  std::vector<StoreOutcome::Stored> all;
  for (std::uint32_t i = 0; i < 3; ++i) {
    all.push_back(stored(lib->store(part(jpeg_bytes(20 + i), "IMG_" + std::to_string(i) + ".jpg",
                                         std::nullopt, taken(kTaken)))));
  }
  for (const auto& s : all) {
    const auto out =
        qor_testkit::run_command("b3sum --no-names '" + (library / s.rel_path).string() + "'");
    // The output ends in a newline, so only the 64 hex digits of the 32-byte hash are compared.
    EXPECT_EQ(out.out.substr(0, 64), s.hash.text());
  }
  // The library is closed first, so the sqlite3 process reads an index that nobody here still has
  // open.
  lib.reset();
  const auto counts =
      qor_testkit::run_command("sqlite3 '" + paths.index.string() +
                               "' 'SELECT count(*) FROM files; SELECT count(*) FROM photos;'");
  // One line for each of the two queries: three files and three photos.
  EXPECT_EQ(counts.out, "3\n3\n");
}

}  // namespace
