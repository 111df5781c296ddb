/*
 * Deletes photos and checks what is left on disk, in the index, in the deleted-here list and in
 * the returned report. add_photo creates files and rows that can disagree on purpose, del runs the
 * delete, and small helpers read the rows and status back. TestTrash takes the place of the
 * system's trash, so that a move can be refused or the trash be absent. DeleteManyTest uses photos
 * without files to get past the number at which the list is saved. The last test goes through the
 * system's own trash instead.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "library_fixture.hpp"
#include "qor/library/core/delete_plan.hpp"
#include "qor/library/index/reports.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;
using qor_record::ids::Hash32;

namespace {

// The modified time stored in each file row; Copy::time_shift_ms moves the file on disk away from
// it.
constexpr std::int64_t kFileTime = 1'700'000'000'000;
constexpr char kNoPreviews[] = "the previews of a deleted photo could not all be removed now";

// A Trash that moves into a folder of its own, refuses the paths it is
// told to, and can pretend the volume has none.
class TestTrash final : public qor_files::trash::Trash {
 public:
  explicit TestTrash(fs::path bin) : bin_(std::move(bin)) {}
  std::string describe() const override { return "TestTrash"; }
  bool available(const fs::path&) const override { return has; }
  std::expected<qor_files::trash::Moved, qor_files::trash::SystemError> move_to_trash(
      const fs::path& path) const override {
    // The match is on the bare file name, whatever the folder, and comes before anything is
    // touched, so a refused file stays where it was.
    if (refuse.contains(path.filename().string())) {
      return std::unexpected(qor_files::trash::SystemError::from_errno(EACCES));
    }
    fs::create_directories(bin_);
    // The bin is flat, so a second file of the same name would replace the first. Tests that look
    // into the bin need different names.
    const fs::path to = bin_ / path.filename();
    fs::rename(path, to);
    return qor_files::trash::Moved{to};
  }

  bool has = true;
  std::set<std::string> refuse;

 private:
  fs::path bin_;
};

// One file of a photo. The row gets the unshifted time and the plain size in any case;
// time_shift_ms and extra_bytes alter only the file, as an edit after indexing would. With on_disk
// false there is a row but no file.
struct Copy {
  std::string path;
  std::uint8_t area = ix::file_area::kPersonFolder;
  bool on_disk = true;
  std::int64_t time_shift_ms = 0;
  std::size_t extra_bytes = 0;
};

class DeleteHereTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    reopen();
  }
  void reopen() {
    // The old library has to be gone before the next open, because it holds the folder's lock.
    lib.reset();
    auto c = config();
    // The library shares this object with the test, which can change has and refuse while the
    // library is open.
    c.trash = trash_;
    auto opened = open(std::move(c));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  Hash32 add_photo(const std::vector<Copy>& copies, std::uint8_t status = ix::photo_status::kHere) {
    // The hash comes from the counter and not from the file's bytes, so these tests rely on the
    // delete telling a changed file by its size and time.
    const Hash32 hash = qor_record::crypto::blake3_256("photo " + std::to_string(++photos));
    const std::string bytes = "content of photo " + std::to_string(photos);
    for (const auto& c : copies) {
      const fs::path p = library / c.path;
      if (c.on_disk) {
        fs::create_directories(p.parent_path());
        qor_testkit::write_file(p, bytes + std::string(c.extra_bytes, 'x'));
        const std::int64_t ms = kFileTime + c.time_shift_ms;
        // Set after the write, which would otherwise put the current time on the file. The
        // milliseconds are split into seconds and nanoseconds: a shift of 2001 gives 1,700,000,002
        // s and 1,000,000 ns.
        const struct timespec t[2] = {{ms / 1000, (ms % 1000) * 1'000'000},
                                      {ms / 1000, (ms % 1000) * 1'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
      }
      ix::FileRow row;
      row.rel_path = c.path;
      row.area = c.area;
      row.size = bytes.size();
      row.mtime_ms = kFileTime;
      row.hash = hash;
      row.state = ix::file_state::kPresent;
      write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
        if (auto id = i.insert_file(row); !id) return std::unexpected(id.error());
        return {};
      });
    }
    // The photo row is written even when there are no copies, which gives a photo the index knows
    // but has no files for.
    ix::PhotoRow photo;
    photo.hash = hash;
    photo.size = bytes.size();
    photo.original_name = "IMG.jpg";
    photo.status = status;
    photo.source_device = device(9);
    write_rows(*lib, [&](ix::Index& i) { return i.upsert_photo(photo); });
    return hash;
  }

  std::vector<std::string> rows_of(const Hash32& hash) {
    std::vector<std::string> out;
    const auto rows = lib->with_index([&](ix::Index& i) { return i.files_by_hash(hash); }).value();
    for (const auto& r : rows) {
      out.push_back(r.rel_path);
    }
    return out;
  }
  std::uint8_t status_of(const Hash32& hash) { return lib->photo_state(hash).value().value(); }

  // A failed call is recorded as a test failure and yields an empty report, so the checks after it
  // fail as well instead of reading a missing value.
  DeleteReport del(std::vector<Hash32> hashes, bool for_good = false) {
    auto r = lib->delete_here(hashes, for_good);
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r.value_or(DeleteReport{});
  }

  std::shared_ptr<TestTrash> trash_ = std::make_shared<TestTrash>(dir.path() / "bin");
  std::optional<Library> lib;
  int photos = 0;
};

// One call covers photos with different outcomes, which shows that a photo that is skipped or not
// found does not stop the ones after it.
TEST_F(DeleteHereTest, EachPhotoLandsInItsList) {
  const Hash32 unknown = qor_record::crypto::blake3_256("never stored");
  const Hash32 elsewhere = add_photo({}, ix::photo_status::kElsewhere);
  // This file is 3 bytes longer than its row says, so it counts as changed. For times the limit is
  // 2000 ms inclusive: a file 2001 ms off is skipped, one exactly 2000 ms off is still deleted.
  const Hash32 resized = add_photo({{"Anna/a.jpg", 1, true, 0, 3}});
  const Hash32 retimed = add_photo({{"Anna/b.jpg", 1, true, 2001}});
  const Hash32 kept_time = add_photo({{"Anna/c.jpg", 1, true, 2000}});
  const Hash32 gone = add_photo({{"Anna/d.jpg", 1, false}}, ix::photo_status::kMissing);
  // An open report about the missing file, which the delete has to close along with the photo.
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    if (auto id =
            i.add_report(ix::report_kind::kMissingFile, gone, std::string_view("Anna/d.jpg"), 1);
        !id)
      return std::unexpected(id.error());
    return {};
  });
  // Only the copy in the person folder is deleted. The one elsewhere keeps its file and its row,
  // yet the photo as a whole counts as deleted.
  const Hash32 two_places = add_photo({{"Anna/e.jpg"}, {"Loose/e.jpg", ix::file_area::kElsewhere}});

  // unknown and gone are passed twice but may appear once each, and every list keeps the order of
  // the call.
  const auto report =
      del({unknown, elsewhere, resized, retimed, kept_time, gone, two_places, unknown, gone});
  EXPECT_EQ(report.not_found, (std::vector<Hash32>{unknown, elsewhere}));
  EXPECT_EQ(report.skipped_changed, (std::vector<Hash32>{resized, retimed}));
  EXPECT_EQ(report.deleted, (std::vector<Hash32>{kept_time, gone, two_places}));
  EXPECT_TRUE(report.needs_confirm.empty());
  // The two moves are c.jpg and Anna/e.jpg. The photo gone had no file to move and is counted in
  // already_gone.
  EXPECT_EQ(report.to_recycle_bin, 2u);
  EXPECT_EQ(report.already_gone, 1u);
  EXPECT_EQ(report.deleted_by_system, 0u);

  EXPECT_TRUE(fs::exists(library / "Anna/a.jpg"));
  EXPECT_TRUE(fs::exists(library / "Anna/b.jpg"));
  EXPECT_EQ(status_of(resized), ix::photo_status::kHere);
  EXPECT_FALSE(fs::exists(library / "Anna/c.jpg"));
  EXPECT_TRUE(fs::exists(dir.path() / "bin/c.jpg"));
  EXPECT_TRUE(rows_of(gone).empty());
  EXPECT_EQ(status_of(gone), ix::photo_status::kDeletedHere);
  EXPECT_TRUE(
      lib->with_index([](ix::Index& i) { return i.open_reports(ix::report_kind::kMissingFile); })
          ->empty());
  // The report is closed and not removed: its row is still there, now with an answer.
  EXPECT_EQ(sqlite3_lines(lib->index_path(), "SELECT answer FROM reports WHERE kind = 1"), "2\n");
  EXPECT_FALSE(fs::exists(library / "Anna/e.jpg"));
  EXPECT_TRUE(fs::exists(library / "Loose/e.jpg"));
  EXPECT_EQ(rows_of(two_places), (std::vector<std::string>{"Loose/e.jpg"}));
  EXPECT_EQ(status_of(two_places), ix::photo_status::kDeletedHere);

  auto list = qor_library::qordir::DeletedHere::load(paths.deleted_here).value();
  ASSERT_EQ(list.records().size(), 3u);
  // The path comes from the index row, so it is known even though the file had already
  // disappeared.
  EXPECT_EQ(list.records().at(gone).path, "Anna/d.jpg");
  EXPECT_EQ(list.records().at(two_places).path, "Anna/e.jpg");
  EXPECT_EQ(list.records().at(two_places).source, device(9).text());
  // The line is logged once for the whole pass, also when for_good is false as it is here.
  EXPECT_EQ(logged("delete for good: done").size(), 1u);
}

TEST_F(DeleteHereTest, WithoutATrashNothingHappensUnlessForGood) {
  trash_->has = false;
  const Hash32 photo = add_photo({{"Anna/a.jpg"}});
  const auto stopped = del({photo});
  EXPECT_TRUE(stopped.no_trash);
  EXPECT_EQ(stopped.no_trash_count, 1u);
  EXPECT_TRUE(stopped.deleted.empty());
  EXPECT_TRUE(fs::exists(library / "Anna/a.jpg"));
  EXPECT_EQ(status_of(photo), ix::photo_status::kHere);
  // The pass stops before it changes anything, so not even an empty list file is made.
  EXPECT_FALSE(fs::exists(paths.deleted_here));
  EXPECT_TRUE(logged("delete for good: done").empty());

  const auto done = del({photo}, true);
  EXPECT_FALSE(done.no_trash);
  EXPECT_EQ(done.deleted_for_good, 1u);
  EXPECT_EQ(done.deleted, (std::vector<Hash32>{photo}));
  EXPECT_FALSE(fs::exists(library / "Anna/a.jpg"));
}

TEST_F(DeleteHereTest, AFailedMoveLeavesThePhotoAsItWas) {
  const Hash32 photo = add_photo({{"Anna/a.jpg"}, {"Anna/b.jpg"}});
  trash_->refuse = {"a.jpg"};
  const auto report = del({photo});
  EXPECT_EQ(report.needs_confirm, (std::vector<Hash32>{photo}));
  EXPECT_TRUE(report.deleted.empty());
  EXPECT_EQ(report.to_recycle_bin, 1u);
  EXPECT_TRUE(fs::exists(library / "Anna/a.jpg"));
  EXPECT_TRUE(fs::exists(dir.path() / "bin/b.jpg"));
  // b.jpg is already in the bin, but its row stays too. One refused copy keeps the whole photo in
  // the index, so that a second delete can finish it.
  EXPECT_EQ(rows_of(photo).size(), 2u);
  EXPECT_EQ(status_of(photo), ix::photo_status::kHere);

  // Allowed for good, the refused move becomes a removal.
  const auto again = del({photo}, true);
  EXPECT_EQ(again.deleted, (std::vector<Hash32>{photo}));
  // Only a.jpg is counted, since b.jpg went to the bin in the first pass.
  EXPECT_EQ(again.deleted_for_good, 1u);
  EXPECT_FALSE(fs::exists(library / "Anna/a.jpg"));
}

// The album folders' entries are second links of the photo's file, made by
// the album pass with album rows and no file rows; the delete takes them
// with the file, and leaves an entry that is a copy of its own.
TEST_F(DeleteHereTest, AlbumLinksOfADeletedPhotoGoWithIt) {
  const Hash32 photo = add_photo({{"Anna/a.jpg"}});
  const Hash32 refused = add_photo({{"Anna/r.jpg"}});
  // entry writes only the row and link makes only the file on disk, so a test can have either one
  // without the other.
  const auto entry = [&](std::string album, const Hash32& hash, std::string rel) {
    write_rows(*lib, [&](ix::Index& i) {
      return i.insert_album_link(ix::AlbumLinkRow{std::move(album), hash, std::move(rel)});
    });
  };
  const auto link = [&](const std::string& from, const std::string& rel) {
    fs::create_directories((library / rel).parent_path());
    fs::create_hard_link(library / from, library / rel);
  };
  link("Anna/a.jpg", "Albums/Tokyo/a.jpg");
  entry("tokyo", photo, "Albums/Tokyo/a.jpg");
  link("Anna/a.jpg", "Albums/Kyoto/a.jpg");
  entry("kyoto", photo, "Albums/Kyoto/a.jpg");
  fs::create_directories(library / "Albums/Own");
  // The copy has the same bytes but is a separate file, not a second link, and that difference is
  // what must save it.
  fs::copy_file(library / "Anna/a.jpg", library / "Albums/Own/a.jpg");
  entry("own", photo, "Albums/Own/a.jpg");
  // This row has no file on disk; it still has to go with the photo.
  entry("gone", photo, "Albums/Gone/a.jpg");
  link("Anna/r.jpg", "Albums/Tokyo/r.jpg");
  entry("tokyo", refused, "Albums/Tokyo/r.jpg");
  trash_->refuse = {"r.jpg"};

  const auto report = del({photo, refused});
  EXPECT_EQ(report.deleted, (std::vector<Hash32>{photo}));
  EXPECT_EQ(report.needs_confirm, (std::vector<Hash32>{refused}));
  EXPECT_FALSE(fs::exists(library / "Albums/Tokyo/a.jpg"));
  EXPECT_FALSE(fs::exists(library / "Albums/Kyoto/a.jpg"));
  EXPECT_TRUE(fs::exists(library / "Albums/Own/a.jpg"));
  EXPECT_TRUE(fs::exists(dir.path() / "bin/a.jpg"));
  EXPECT_TRUE(fs::exists(library / "Albums/Tokyo/r.jpg"));
  // The own copy keeps its row along with its file, and the refused photo keeps its album entry
  // because it was not deleted. The other three rows are gone, including the one without a file.
  EXPECT_EQ(
      sqlite3_lines(lib->index_path(), "SELECT album, rel_path FROM album_links ORDER BY album"),
      "own|Albums/Own/a.jpg\ntokyo|Albums/Tokyo/r.jpg\n");
}

TEST_F(DeleteHereTest, BothPreviewsAreTriedQuietly) {
  const Hash32 photo = add_photo({{"Anna/a.jpg"}});
  // Only the 320 size is put on disk. The other preview is missing, and that must not be logged as
  // a failed removal.
  const fs::path small = qor_media::previews::preview_path(paths.previews, photo, 320);
  fs::create_directories(small.parent_path());
  qor_testkit::write_file(small, "jpeg");
  ix::PreviewRow row;
  row.hash = photo;
  row.px = 320;
  write_rows(*lib, [&](ix::Index& i) { return i.upsert_preview(row); });

  EXPECT_EQ(del({photo}).deleted.size(), 1u);
  EXPECT_FALSE(fs::exists(small));
  EXPECT_TRUE(lib->with_index([&](ix::Index& i) { return i.preview_sizes(photo); })->empty());
  EXPECT_TRUE(logged(kNoPreviews).empty());
}

// Photos without files: nothing to move, every one goes to the list.
class DeleteManyTest : public DeleteHereTest {
 protected:
  // The photos are returned in the order they are made, and the tests rely on it to say which ones
  // a pass had reached. All rows go into one transaction, and the first error ends the loop.
  std::vector<Hash32> add_many(int n) {
    std::vector<Hash32> out;
    write_rows(*lib, [&](ix::Index& index) {
      return index.with_tx([&](ix::Index& i) -> ix::Result<void> {
        for (int k = 0; k < n; ++k) {
          ix::PhotoRow photo = photo_row(0);
          photo.hash = qor_record::crypto::blake3_256("many " + std::to_string(k));
          out.push_back(photo.hash);
          if (auto r = i.upsert_photo(photo); !r) return r;
        }
        return {};
      });
    });
    return out;
  }
};

TEST_F(DeleteManyTest, TheListIsWrittenEveryTwoHundredAndAtTheEnd) {
  const auto hashes = add_many(450);
  int saves = 0;
  const auto files =
      lib->safe_fs().with_step_hook([&](std::string_view step, const fs::path& file) {
        // The rename onto the list's own path is the step that puts a new version in place, so it
        // is counted once for each save.
        if (step == "rename" && file == paths.deleted_here) ++saves;
        return std::error_code{};
      });
  auto report = lib->delete_here(hashes, false, files);
  ASSERT_TRUE(report.has_value()) << report.error().debug();
  EXPECT_EQ(report->deleted.size(), 450u);
  EXPECT_EQ(report->already_gone, 450u);
  // With 450 photos the saves come after 200, after 400 and at the end for the last 50.
  EXPECT_EQ(saves, 3);
  EXPECT_EQ(qor_library::qordir::DeletedHere::load(paths.deleted_here)->records().size(), 450u);
}

TEST_F(DeleteManyTest, AFailedSaveEndsThePassAndTheHandledPhotosAreKept) {
  const auto hashes = add_many(450);
  int saves = 0;
  const auto files =
      lib->safe_fs().with_step_hook([&](std::string_view step, const fs::path& file) {
        if (step != "rename" || file != paths.deleted_here) return std::error_code{};
        // Only the first save fails, the one after 200 photos. The pass ends there but tries to
        // save once more, which gives the count of 2, and that second try succeeds.
        return ++saves == 1 ? std::make_error_code(std::errc::no_space_on_device)
                            : std::error_code{};
      });
  auto report = lib->delete_here(hashes, false, files);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(saves, 2);
  // Index 199 is the 200th photo, the last one handled before the failed save; index 200 is the
  // first one not reached.
  EXPECT_EQ(status_of(hashes[199]), ix::photo_status::kDeletedHere);
  EXPECT_EQ(status_of(hashes[200]), ix::photo_status::kHere);

  // The library is closed and opened again first, so the 200 records must also survive an opening.
  reopen();
  const auto list = qor_library::qordir::DeletedHere::load(paths.deleted_here).value();
  ASSERT_EQ(list.records().size(), 200u);
  for (int k = 0; k < 200; ++k) EXPECT_TRUE(list.contains(hashes[k])) << k;
}

TEST_F(DeleteHereTest, TheSystemTrashKeepsTheOriginalPath) {
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // Keeps the trashed file inside the test's own folder; trash-list is pointed at the same folder
  // below.
  const ScopedDataHome data_home(data);
  trash_.reset();
  lib.reset();
  auto c = config();
  c.trash = qor_files::trash::SystemTrash::shared();
  auto opened = open(std::move(c));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  lib.emplace(std::move(opened->library));

  const Hash32 photo = add_photo({{"Anna/real.jpg"}});
  const auto report = del({photo});
  EXPECT_EQ(report.to_recycle_bin, 1u);
  EXPECT_FALSE(fs::exists(library / "Anna/real.jpg"));
  // A separate program reads the trash here, so the entry has to be in a form that other tools
  // understand, original path included. The quotes around the folder hold only while its path
  // contains no single quote.
  auto listed = qor_testkit::run_command("XDG_DATA_HOME='" + data.string() + "' trash-list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find((library / "Anna/real.jpg").string()), std::string::npos) << listed.out;
}

}  // namespace
