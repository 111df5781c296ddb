/*
 * Runs whole scans over real files and checks what they leave in the index, on disk and with the
 * observers. New files are applied in batches of 500; a rebuild mark in the index stays set until
 * a full scan has succeeded. Tests make listings or applies fail part way and then scan again,
 * which must finish the work as if nothing had been lost. The last two tests cover photos deleted
 * here, where it matters in which folder the same bytes turn up again.
 */
#include <fmt/format.h>

#include <mutex>

#include "qor/library/qordir/deleted_here.hpp"
#include "scan_fixture.hpp"

using namespace library_test;
using qor_library::scan::ScanReport;
using qor_library::scan::Scope;

namespace scan_test {
namespace {

// Moves 2.5 s on at every look, so that a progress call is due after every
// batch.
class SteppingClock final : public qor_clock::Clock {
 public:
  explicit SteppingClock(std::uint64_t wall) : wall_(wall) {}
  std::string describe() const override { return "SteppingClock"; }
  // Stays fixed while the monotonic time runs, so the age of the files does not change during a
  // scan.
  std::uint64_t wall_ms() const override { return wall_; }
  qor_clock::MonoTime monotonic() const override {
    // Integer division drops the half second, and the nanoseconds put it back for odd looks: look
    // 0 gives 1000.0 s, look 1 gives 1002.5, look 2 gives 1005.0 and look 3 gives 1007.5.
    const std::uint64_t n = looks_.fetch_add(1);
    return qor_clock::MonoTime::from_parts(1000 + n * 5 / 2, (n % 2) * 500'000'000);
  }

 private:
  std::uint64_t wall_;
  // Mutable because reading the clock is const, and atomic so that looks from several threads each
  // get their own number.
  mutable std::atomic<std::uint64_t> looks_{0};
};

struct Calls {
  std::mutex mu;
  // Pairs of photos added since the last call and whether the scan is a rebuild.
  std::vector<std::pair<std::uint64_t, bool>> progress;
  std::vector<std::pair<std::uint64_t, bool>> scans;  // (photos added, rebuild)
};

class LibraryScan : public ScanTest {
 protected:
  // Observers belong to the open library, so call this after opening. They copy the shared pointer
  // to the record and can therefore still write to it if they outlive the fixture.
  void observe() {
    lib->set_scan_progress_observer(
        std::make_shared<const std::function<void(std::uint64_t, bool)>>(
            [c = calls](std::uint64_t n, bool rebuild) {
              std::lock_guard lock(c->mu);
              c->progress.emplace_back(n, rebuild);
            }));
    lib->set_scan_observer(std::make_shared<const std::function<void(const ScanReport&, bool)>>(
        [c = calls](const ScanReport& r, bool rebuild) {
          std::lock_guard lock(c->mu);
          c->scans.emplace_back(r.photos_added, rebuild);
        }));
  }

  void put_pictures(std::uint32_t count, std::uint32_t first = 0) {
    // The picture bytes follow from the number, so different numbers give different photos and the
    // photo count equals the file count.
    for (std::uint32_t i = first; i < first + count; ++i)
      put(fmt::format("Sam/p{:05}.png", i), picture_bytes(i));
  }

  // The rows each apply stamped, in apply order.
  std::string rows_per_apply() {
    return sql("SELECT count(*) FROM files GROUP BY scan_gen ORDER BY scan_gen");
  }

  // Puts a photo row in the index with no file behind it. Size 0 means that the row keeps its
  // default size.
  void add_photo_row(const Hash32& hash, std::uint8_t status, std::uint64_t size = 0) {
    ix::PhotoRow row = photo_row(1, status);
    row.hash = hash;
    if (size > 0) row.size = size;
    ASSERT_TRUE(lib->with_index([&](ix::Index& i) { return i.upsert_photo(row); }).has_value());
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

TEST_F(LibraryScan, AFirstFillAppliesFiveHundredAtATimeAndTheRestLast) {
  // The second case is an exact multiple of the batch size and must end after one apply, without
  // an empty one following it.
  for (const auto& [files, per_apply] : std::vector<std::pair<std::uint32_t, std::string>>{
           {1200, "500\n500\n200\n"}, {500, "500\n"}}) {
    SCOPED_TRACE(files);
    // Each round starts from an empty library, with the hidden folder and the family file put back
    // before opening.
    fs::remove_all(library);
    fs::create_directories(paths.root);
    write_family(family_of(me));
    put_pictures(files);
    open_library();
    observe();
    const ScanReport report = scan_all();
    EXPECT_EQ(rows_per_apply(), per_apply);
    EXPECT_EQ(report.files, files);
    EXPECT_EQ(report.photos_added, files);
    EXPECT_EQ(sql("SELECT count(*) FROM photos"), fmt::format("{}\n", files));
    lib.reset();
  }
  // The manual clock stood still: no progress call was due.
  EXPECT_TRUE(calls->progress.empty());
}

TEST_F(LibraryScan, ProgressComesAtMostEveryTwoSecondsWithTheCountSinceTheLastCall) {
  put_pictures(1200);
  LibraryConfig c = scan_config();
  c.clock = std::make_shared<SteppingClock>(real_now_ms() + kAhead);
  open_library(std::move(c));
  observe();
  const ScanReport report = scan_all();
  EXPECT_EQ(report.photos_added, 1200u);
  using Call = std::pair<std::uint64_t, bool>;
  // The 1200 photos go in as 500, 500 and 200. A running total would show 1000 in the second call.
  // The last 200 get no progress call and appear only in the scan observer's 1200.
  EXPECT_EQ(calls->progress, (std::vector<Call>{{500, true}, {500, true}}));
  EXPECT_EQ(calls->scans, (std::vector<Call>{{1200, true}}));
}

TEST_F(LibraryScan, AnIncompleteListingChangesNothingAndTheNextFullScanEndsTheRebuild) {
  put_pictures(3);
  open_library();
  observe();
  ASSERT_TRUE(lib->rebuilding());
  *unreadable = true;
  // An incomplete listing must not be taken for an empty library: no file is counted, no row is
  // written, no observer is called and the rebuild mark stays.
  const ScanReport incomplete = scan_all();
  EXPECT_TRUE(incomplete.incomplete);
  EXPECT_EQ(incomplete.files, 0u);
  EXPECT_TRUE(calls->scans.empty());
  EXPECT_TRUE(lib->rebuilding());
  EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'rebuild_unfinished'"), "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM files"), "0\n");

  *unreadable = false;
  const ScanReport done = scan_all();
  EXPECT_FALSE(done.incomplete);
  EXPECT_EQ(done.photos_added, 3u);
  EXPECT_FALSE(lib->rebuilding());
  EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'rebuild_unfinished'"), "0\n");
  EXPECT_EQ(calls->scans, (std::vector<std::pair<std::uint64_t, bool>>{{3, true}}));
  EXPECT_EQ(logged("scan: where the time went").size(), 1u);
  EXPECT_EQ(logged("rebuild: the list of what was received").size(), 2u);
}

TEST_F(LibraryScan, AFailedRebuildKeepsItsMarkAndTheNextScanRebuildsAgain) {
  put_pictures(2);
  open_library();
  observe();
  refuse_applies();
  EXPECT_FALSE(lib->scan(Scope::all()).has_value());
  EXPECT_TRUE(lib->rebuilding());
  // The mark has to survive the failure in the index itself, as it is what makes the next scan a
  // rebuild again.
  EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'rebuild_unfinished'"), "1\n");
  EXPECT_TRUE(calls->scans.empty());

  allow_applies();
  EXPECT_EQ(scan_all().photos_added, 2u);
  EXPECT_FALSE(lib->rebuilding());
  EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'rebuild_unfinished'"), "0\n");
}

TEST_F(LibraryScan, UnchangedFilesCallNoObserverAndManyGoneFilesTripTheGuard) {
  put_pictures(1000);
  open_settled();
  observe();
  const ScanReport same = scan_all();
  EXPECT_EQ(same.unchanged, 1000u);
  EXPECT_TRUE(calls->scans.empty());
  EXPECT_FALSE(lib->mass_change_paused());

  for (std::uint32_t i = 0; i < 51; ++i) fs::remove(library / fmt::format("Sam/p{:05}.png", i));
  clock->advance(std::chrono::seconds(1));
  const ScanReport gone = scan_all();
  EXPECT_EQ(gone.gone, 51u);
  // A scan that found no change called no observer, so this single call belongs to the scan that
  // found the 51 files gone.
  ASSERT_EQ(calls->scans.size(), 1u);
  const auto trip = lib->mass_change_trip();
  ASSERT_TRUE(trip.has_value());
  EXPECT_EQ(trip->changed, 51u);
  // The trip counts all 51 files but names only five of them.
  EXPECT_EQ(trip->examples.size(), 5u);
  for (const std::string& example : trip->examples) {
    // In a name such as Sam/p00012.png the five digits start at position 5, giving 12. The prefix
    // check comes first, so other names never reach the number parsing.
    EXPECT_TRUE(example.starts_with("Sam/p000") && std::stoi(example.substr(5, 5)) < 51) << example;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM reports WHERE kind = 4"), "1\n");
}

TEST_F(LibraryScan, PartialScansMarkWaitingFilesAndOnlyTheirOwnScopeClearsThem) {
  open_settled();
  // Written "now" on the scan's clock: still being written.
  const auto busy = [&](const std::string& rel) {
    // The path serves as the content too, so the two files hold different photos.
    set_mtime(put(rel, rel), static_cast<std::int64_t>(clock->wall_ms()) - 100);
  };
  busy("Sam/a/one.png");
  busy("Sam/b/two.png");
  scan_all();
  EXPECT_EQ(lib->files_waiting(), 2u);
  set_mtime(library / "Sam/a/one.png", 1'700'000'000'000);
  // Only Sam/a is scanned, so its settled file leaves the count while the one in Sam/b must go on
  // waiting.
  ASSERT_TRUE(lib->scan(Scope::of({"Sam/a"})).has_value());
  EXPECT_EQ(lib->files_waiting(), 1u);
  set_mtime(library / "Sam/b/two.png", 1'700'000'000'000);
  scan_all();
  EXPECT_EQ(lib->files_waiting(), 0u);
}

// What an apply takes off the deleted-here list stays on it, in memory and
// on disk, until the apply has committed.
TEST_F(LibraryScan, AFailedApplyLeavesTheDeletedHereListAsItWas) {
  const std::string bytes = picture_bytes(99);
  const Hash32 back = qor_record::crypto::blake3_256(bytes);
  open_settled();
  add_photo_row(back, ix::photo_status::kElsewhere);
  // The library is closed while the test edits the list on disk, and the next opening loads the
  // edited list.
  lib.reset();
  auto list = qor_library::qordir::DeletedHere::load(paths.deleted_here).value();
  list.insert(back, {bytes.size(), "Sam/back.png", 1, std::nullopt});
  ASSERT_TRUE(list.save(paths.deleted_here, sfs).has_value());
  const std::string file_before = qor_testkit::read_file(paths.deleted_here);
  open_library();
  put("Sam/back.png", bytes);

  refuse_applies();
  EXPECT_FALSE(lib->scan(Scope::all()).has_value());
  EXPECT_EQ(qor_testkit::read_file(paths.deleted_here), file_before);
  // Still deleted here in memory: the photo is not wanted back.
  EXPECT_EQ(lib->lacks(back).value(), false);
  EXPECT_EQ(sql("SELECT status FROM photos"), fmt::format("{}\n", ix::photo_status::kElsewhere));

  allow_applies();
  // Once the apply commits, three things change together: the report names the photo, its status
  // turns to here, and its hash leaves the list on disk.
  const ScanReport taken = scan_all();
  EXPECT_EQ(taken.taken_back, std::vector<Hash32>{back});
  EXPECT_EQ(sql("SELECT status FROM photos"), fmt::format("{}\n", ix::photo_status::kHere));
  EXPECT_FALSE(qor_library::qordir::DeletedHere::load(paths.deleted_here).value().contains(back));
}

// An album folder's entry is a second link of the photo's file; the album
// pass makes it without a file row, so a photo deleted before the next scan
// leaves it behind.
TEST_F(LibraryScan, AnAlbumLinkOfAPhotoDeletedHereDoesNotBringItBack) {
  const std::string bytes = picture_bytes(506);
  const Hash32 hash = qor_record::crypto::blake3_256(bytes);
  open_settled();
  add_photo_row(hash, ix::photo_status::kHere, bytes.size());
  const fs::path original = put("Sam/PXL_0506.png", bytes);
  // Gives the original its file row before the link exists, so the link made next is unknown to
  // the index when the photo is deleted.
  scan_all();
  ASSERT_EQ(sql(fmt::format("SELECT rel_path FROM files WHERE hash = X'{}'", hash.text())),
            "Sam/PXL_0506.png\n");
  const fs::path entry = library / "Albums" / "2021-01 Tokyo" / "PXL_0506.png";
  fs::create_directories(entry.parent_path());
  fs::create_hard_link(original, entry);

  const Hash32 hashes[] = {hash};
  auto deleted = lib->delete_here(hashes, true);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  ASSERT_EQ(deleted->deleted, std::vector<Hash32>{hash});
  ASSERT_FALSE(fs::exists(original));

  // The restart: the library opens again and scans everything.
  open_library();
  // The scan meets the bytes of a deleted photo under Albums. Found under Sam, as in the test
  // before, they would bring the photo back; here the status, the list and the report must all
  // stay unmoved.
  const ScanReport after = scan_all();
  EXPECT_TRUE(after.taken_back.empty());
  EXPECT_EQ(after.restored, 0u);
  EXPECT_EQ(sql(fmt::format("SELECT status FROM photos WHERE hash = X'{}'", hash.text())),
            fmt::format("{}\n", ix::photo_status::kDeletedHere));
  EXPECT_TRUE(qor_library::qordir::DeletedHere::load(paths.deleted_here).value().contains(hash));
  EXPECT_EQ(lib->lacks(hash).value(), false);

  // The entry now has a file row of its own; the next opening still does
  // not count it as the photo being here again.
  open_library();
  EXPECT_TRUE(scan_all().taken_back.empty());
  EXPECT_EQ(sql(fmt::format("SELECT status FROM photos WHERE hash = X'{}'", hash.text())),
            fmt::format("{}\n", ix::photo_status::kDeletedHere));
  EXPECT_TRUE(qor_library::qordir::DeletedHere::load(paths.deleted_here).value().contains(hash));
}

}  // namespace
}  // namespace scan_test
