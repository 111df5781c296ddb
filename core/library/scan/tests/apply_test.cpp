// Whole scans applied to a real index: moves, content changes, files gone
// and then missing, photos coming back, and the meta counters.

#include "qor/library/scan/apply.hpp"

#include <cstdlib>

#include "apply_support.hpp"

namespace qor_library::scan::testing {
namespace {

namespace state = qor_library::index::file_state;

// Copy and removal both happen before the second scan, which therefore sees one lost row and one
// new path with equal content. The row must take the new path and keep its id and first-seen time,
// and count neither as gone nor as new.
TEST_F(ApplyTest, DeletedFileWithAnEqualCopyElsewhereMoves) {
  const std::string a = jpeg("a");
  put("Grandma/a.jpg", a, kFileTime);
  photo(a);
  scan_ok();
  // A copy of the row taken now, since the old path finds nothing after the move.
  const auto before = row("Grandma/a.jpg").value();

  put("Grandma/later/a-copy.jpg", a, kFileTime);
  fs::remove(root() / "Grandma/a.jpg");
  advance_min(1);
  const ScanReport r = scan_ok();
  EXPECT_EQ(r.moved, 1u);
  EXPECT_EQ(r.gone, 0u);
  EXPECT_EQ(r.new_rows, 0u);
  EXPECT_TRUE(r.examples.empty());
  EXPECT_FALSE(row("Grandma/a.jpg"));
  const auto after = row("Grandma/later/a-copy.jpg").value();
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.first_seen_ms, before.first_seen_ms);
  EXPECT_EQ(after.state, state::kPresent);
  EXPECT_TRUE(reports(report_kind::kFilesMissing).empty());
  EXPECT_TRUE(reports(report_kind::kContentChanged).empty());
}

// Content alone can't choose here, because both lost rows have the hash of the one new file. A
// rename within a file system keeps the file's identity, so y's row must follow to z.jpg and x's
// row must turn gone.
TEST_F(ApplyTest, OfTwoUnmatchedRowsTheOneWithTheFilesIdentityMoves) {
  const std::string a = jpeg("same");
  put("Grandma/x.jpg", a, kFileTime);
  put("Grandma/y.jpg", a, kFileTime);
  photo(a);
  scan_ok();
  const auto x = row("Grandma/x.jpg").value();
  const auto y = row("Grandma/y.jpg").value();
  // y renamed (its identity kept), x deleted: both rows hold the content.
  fs::rename(root() / "Grandma/y.jpg", root() / "Grandma/z.jpg");
  fs::remove(root() / "Grandma/x.jpg");
  const ScanReport r = scan_ok();
  EXPECT_EQ(r.moved, 1u);
  EXPECT_EQ(r.gone, 1u);
  EXPECT_EQ(row("Grandma/z.jpg").value().id, y.id);
  // Looked up by id; the outer value is the result of the query, the inner one the row, which must
  // still exist.
  EXPECT_EQ(ix().file_by_id(x.id).value().value().state, state::kGone);
}

// One row can move only once: b1.jpg takes the old id and b2.jpg gets a row of its own.
TEST_F(ApplyTest, TwoNewCopiesOfOneGoneFileFirstMovesSecondIsNew) {
  const std::string a = jpeg("a");
  put("Grandma/a.jpg", a, kFileTime);
  scan_ok();
  const auto old = row("Grandma/a.jpg").value();
  fs::remove(root() / "Grandma/a.jpg");
  put("Grandma/b1.jpg", a, kFileTime);
  put("Grandma/b2.jpg", a, kFileTime);
  const ScanReport r = scan_ok();
  EXPECT_EQ(r.moved, 1u);
  EXPECT_EQ(r.new_rows, 1u);
  EXPECT_EQ(row("Grandma/b1.jpg").value().id, old.id);
  EXPECT_NE(row("Grandma/b2.jpg").value().id, old.id);
  // Not a photo, so the second copy is new content not from a phone.
  EXPECT_EQ(r.not_from_a_phone, 1u);
}

// Both tags have six characters, so the two files are equally long and the time, five seconds
// later, is what shows the change.
TEST_F(ApplyTest, ReplacedContentOfAPhotoIsReportedWithTheOldHash) {
  const std::string a = jpeg("before");
  put("Grandma/a.jpg", a, kFileTime);
  photo(a);
  scan_ok();
  put("Grandma/a.jpg", jpeg("after!"), kFileTime + 5000);
  const ScanReport r = scan_ok();
  EXPECT_EQ(r.content_changed, 1u);
  EXPECT_EQ(r.examples, std::vector<std::string>{"Grandma/a.jpg"});
  const auto now_row = row("Grandma/a.jpg").value();
  EXPECT_EQ(now_row.state, state::kChanged);
  EXPECT_EQ(now_row.hash, hash_of(jpeg("after!")));
  const auto open = reports(report_kind::kContentChanged);
  ASSERT_EQ(open.size(), 1u);
  // The row already has the new hash, so the report is where the replaced photo can still be
  // identified.
  EXPECT_EQ(open[0].hash, hash_of(a));
  EXPECT_EQ(open[0].rel_path, "Grandma/a.jpg");
}

// Gone, then missing at the cutoff itself, then found again; each step
// checked with the sqlite3 tool on the index file.
TEST_F(ApplyTest, GoneBecomesMissingAtTheCutoffAndComesBack) {
  const std::string a = jpeg("a");
  put("Grandma/a.jpg", a, kFileTime);
  photo(a);
  scan_ok();
  // Kept beside the scanned folder, not in it, or the scan would find the content again and move
  // the row instead of marking it gone.
  const fs::path kept = root().parent_path() / (root().filename().string() + "-kept.jpg");
  ASSERT_EQ(
      std::system(
          ("mv '" + (root() / "Grandma/a.jpg").string() + "' '" + kept.string() + "'").c_str()),
      0);
  // The clock stands still until the next advance, so this is exactly the time that the scan
  // writes as the start of the absence.
  const std::int64_t gone_at = now();
  EXPECT_EQ(scan_ok().gone, 1u);
  const std::string files_q = "select rel_path,state,gone_since_ms from files";
  EXPECT_EQ(sql(files_q), "[{\"rel_path\":\"Grandma/a.jpg\",\"state\":2,\"gone_since_ms\":" +
                              std::to_string(gone_at) + "}]\n");

  // Nine minutes is one short of the cutoff, so the row stays gone. The scan must also leave the
  // start time alone, or the wait would begin again with each scan.
  advance_min(9);
  EXPECT_EQ(scan_ok().missing, 0u);
  // Set from the start of the absence, not from the last scan: 10 * 60,000 ms is exactly the
  // cutoff, which already counts as missing.
  clock->set_wall_ms(static_cast<std::uint64_t>(gone_at + 10 * 60'000));
  EXPECT_EQ(scan_ok().missing, 1u);
  EXPECT_EQ(sql(files_q), "[{\"rel_path\":\"Grandma/a.jpg\",\"state\":3,\"gone_since_ms\":" +
                              std::to_string(gone_at) + "}]\n");
  // The row and the photo have separate states; with no other copy present, the photo turns
  // missing along with its file.
  EXPECT_EQ(ix().photo(hash_of(a)).value()->status, qor_library::index::photo_status::kMissing);
  EXPECT_EQ(sql("select kind,rel_path,answered_ms from reports"),
            "[{\"kind\":1,\"rel_path\":\"Grandma/a.jpg\",\"answered_ms\":null}]\n");

  // Moves the clock on so that the time of the answer differs from the time the report was filed.
  advance_min(1);
  // The -p option keeps the modification time, so the file returns with its old size, time and
  // content.
  ASSERT_EQ(
      std::system(
          ("cp -p '" + kept.string() + "' '" + (root() / "Grandma/a.jpg").string() + "'").c_str()),
      0);
  fs::remove(kept);
  const ScanReport back = scan_ok();
  EXPECT_EQ(back.restored, 1u);
  EXPECT_EQ(sql(files_q),
            "[{\"rel_path\":\"Grandma/a.jpg\",\"state\":1,\"gone_since_ms\":null}]\n");
  EXPECT_EQ(ix().photo(hash_of(a)).value()->status, qor_library::index::photo_status::kHere);
  // The report is not deleted when the file returns; the same row gets the time of this scan and
  // an answer.
  EXPECT_EQ(sql("select kind,rel_path,answered_ms,answer from reports"),
            "[{\"kind\":1,\"rel_path\":\"Grandma/a.jpg\",\"answered_ms\":" + std::to_string(now()) +
                ",\"answer\":1}]\n");
}

TEST_F(ApplyTest, MissingWithAnotherPresentCopyFilesNoReport) {
  const std::string a = jpeg("a");
  put("Grandma/a.jpg", a, kFileTime);
  put("Grandma/copy.jpg", a, kFileTime);
  photo(a);
  scan_ok();
  fs::remove(root() / "Grandma/a.jpg");
  // This scan starts the absence; the ten minutes count from here, so a single later scan would
  // not be enough.
  scan_ok();
  advance_min(10);
  EXPECT_EQ(scan_ok().missing, 1u);
  EXPECT_EQ(row("Grandma/a.jpg")->state, state::kMissing);
  EXPECT_TRUE(reports(report_kind::kFilesMissing).empty());
  EXPECT_EQ(ix().photo(hash_of(a)).value()->status, qor_library::index::photo_status::kHere);
}

// The generation goes 1, 2, 3 over a whole scan, a partial one and a batch, while the time of the
// last full scan stays that of the first.
TEST_F(ApplyTest, OnlyAWholeFolderScanSetsTheLastFullScanEveryApplyRaisesTheGeneration) {
  put("Grandma/a.jpg", jpeg("a"), kFileTime);
  scan_ok();
  const std::int64_t full_at = now();
  EXPECT_EQ(ix().meta_i64("scan_generation").value(), 1);
  EXPECT_EQ(ix().meta_i64("last_full_scan_ms").value(), full_at);
  advance_min(1);
  ScanOptions partial;
  partial.scope = Scope::of({"Grandma"});
  scan_ok(std::move(partial));
  EXPECT_EQ(ix().meta_i64("scan_generation").value(), 2);
  EXPECT_EQ(ix().meta_i64("last_full_scan_ms").value(), full_at);
  // A batch of a batched whole-folder scan carries an empty scope list.
  {
    // Applied directly, since the fixture's scan can't produce this scope. A scope without a value
    // means the whole folder; an empty list is a value and must not be taken for it.
    ScanContext ctx = context();
    ctx.now_ms = now();
    Prepared batch;
    batch.scope = std::vector<std::string>{};
    ASSERT_TRUE(apply_with(ix(), ctx, std::move(batch), Reads{}, deleted).has_value());
  }
  EXPECT_EQ(ix().meta_i64("scan_generation").value(), 3);
  EXPECT_EQ(ix().meta_i64("last_full_scan_ms").value(), full_at);
}

// Four examples plus three stop at five, so only "5" is taken over. The counter gives 2 + 3 = 5,
// but the apply time stays 7 and is not summed.
TEST(ScanReportMerge, ExamplesStopAtFiveCountersAddListsAppend) {
  ScanReport a;
  a.examples = {"1", "2", "3", "4"};
  a.moved = 2;
  a.apply_ms = 7;
  ScanReport b;
  b.examples = {"5", "6", "7"};
  b.moved = 3;
  b.apply_ms = 9;
  b.pending_done = {"p"};
  b.incomplete = true;
  a.merge(std::move(b));
  EXPECT_EQ(a.examples, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(a.moved, 5u);
  EXPECT_EQ(a.apply_ms, 7u);
  EXPECT_EQ(a.pending_done, std::vector<std::string>{"p"});
  EXPECT_TRUE(a.incomplete);
}

// A trigger put into the file by the sqlite3 tool fails the insert of one
// path: nothing of the apply stays, and the deleted-here list is as it was.
TEST_F(ApplyTest, AFailedInsertLeavesTheIndexAndTheDeletedListAsTheyWere) {
  // The failing scan has work of several kinds: a photo's file lost, a file whose content is on
  // the deleted list, and the new path that the trigger refuses.
  const std::string a = jpeg("a");
  put("Grandma/a.jpg", a, kFileTime);
  photo(a);
  scan_ok();
  fs::remove(root() / "Grandma/a.jpg");
  const std::string back = jpeg("deleted");
  delete_here(back);
  const auto list_before = deleted.records();
  put("Grandma/back.jpg", back, kFileTime);
  put("Grandma/zz.jpg", jpeg("z"), kFileTime);
  // Created after the first scan, which has to succeed, and limited to one path so that other
  // inserts get through.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.rel_path = 'Grandma/zz.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Covers the meta table as well, so a scan generation raised before the failure would show.
  // Fixed sort orders make the two outputs comparable as text.
  const std::string q =
      "select * from files order by id; select hash,status from photos order by hash; "
      "select * from reports order by id; select * from meta order by key";
  const std::string before = sql(q);
  // Calls scan and not scan_ok, which would count the expected error as a test failure.
  const auto r = scan();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  EXPECT_EQ(sql(q), before);
  // The list lives in memory, where a database rollback doesn't reach, so it needs a check of its
  // own.
  EXPECT_EQ(deleted.records(), list_before);
}

}  // namespace
}  // namespace qor_library::scan::testing
