/*
 * Runs the opening of an index file through its outcomes: created fresh, upgraded in place, set
 * aside and rebuilt, or refused after retries with the file left where it was. A typical test
 * opens once, damages or ages the file, opens again and reads the returned report. The sqlite3
 * tool reads the same file from outside, so the expectations cover what is on disk and not just
 * what the index says. The fault seam in OpenOptions gets the name of a step and returns 0 to go
 * on or an SQLite error code to fail it; tests also use it to count steps or kill the process.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/library/index/index.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace qor_library::index {
namespace {

namespace fs = std::filesystem;
using test::kNow;
using test::open_ok;
using test::sqlite3_cli;

// Directory order is unspecified, so a comparison with a fixed list holds for at most one match,
// as in the tests here. Names are matched by the ".bad-" part alone, whichever index file they
// came from.
std::vector<std::string> bad_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().native().find(".bad-") != std::string::npos)
      out.push_back(e.path().filename());
  }
  return out;
}

// Three photos rows in one statement, with every NOT NULL column set.
constexpr std::string_view kThreePhotos =
    "INSERT INTO photos (hash, size, source, media, original_name, capture_source, received_ms, "
    "status) VALUES "
    "(randomblob(32), 10, 1, 1, 'a.jpg', 7, 1, 1), (randomblob(32), 20, 1, 1, 'b.jpg', 7, 1, 1), "
    "(x'0101010101010101010101010101010101010101010101010101010101010101', 30, 1, 1, 'c.jpg', 7, "
    "1, 1)";

// Pins the schema text, its order and the starting meta rows. A change to the schema has to be
// repeated here, and the upgrade tests below show what has to happen to files that already exist.
TEST(IndexOpen, FreshFileAsTheSqliteToolSeesIt) {
  qor_testkit::TempDir dir("qor-index");
  // The test does not make the folder "cache" itself; it has to come into being during the open.
  const fs::path path = dir.path() / "cache" / "index.sqlite";
  {
    // The inner block closes the index before the tool looks, so the answers below come from what
    // was committed to the file and not from a connection's own state.
    auto [index, report] = open_ok(path);
    EXPECT_TRUE(report.created);
    EXPECT_FALSE(report.moved_aside);
    EXPECT_EQ(index.path(), path);
    // With recursive_triggers off, the row that INSERT OR REPLACE removes fires no delete trigger.
    // The counters rely on this: a replaced photo counts 1, for the insert, and would count 2 with
    // the setting on.
    EXPECT_EQ(index.conn().query_i64("PRAGMA recursive_triggers").value(),
              std::optional<std::int64_t>(0));
  }
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "1");
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA journal_mode"), "wal");
  // Rowid order in sqlite_master is the order of creation, so this pins the sequence of the CREATE
  // statements too. The name filter drops SQLite's own entries, such as the automatic index behind
  // a UNIQUE column.
  EXPECT_EQ(
      sqlite3_cli(path,
                  "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                  "ORDER BY rowid"),
      "table meta\n"
      "table files\nindex files_hash\nindex files_size\nindex files_file_id\nindex files_gone\n"
      "table photos\nindex photos_capture\nindex photos_person\nindex photos_size\n"
      "index photos_capture_local\nindex photos_calendar_size\nindex photos_newest\n"
      "index photos_person_newest\nindex photos_month\nindex photos_videos\n"
      "table previews\ntable albums\ntable album_photos\nindex album_photos_hash\n"
      "table album_links\ntable reports\nindex reports_open\nindex reports_open_key\n"
      "trigger qor_photos_rows_insert\ntrigger qor_photos_rows_update\ntrigger "
      "qor_photos_rows_delete\n"
      "trigger qor_previews_rows_insert\ntrigger qor_previews_rows_update\ntrigger "
      "qor_previews_rows_delete");
  // The pattern has no trailing wildcard, so the table's text must end in WITHOUT ROWID. The
  // tables files and reports are missing from the answer because they keep ordinary rowids.
  EXPECT_EQ(sqlite3_cli(
                path,
                "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%WITHOUT ROWID' "
                "ORDER BY name"),
            "album_links\nalbum_photos\nalbums\nmeta\nphotos\npreviews");
  // SQLite keeps the text of a trigger as it was written, so even the line breaks and the
  // indentation count here. The counter is stored in a general key and value table, hence the cast
  // before adding 1.
  EXPECT_EQ(
      sqlite3_cli(path, "SELECT sql FROM sqlite_master WHERE name = 'qor_previews_rows_delete'"),
      "CREATE TRIGGER qor_previews_rows_delete AFTER DELETE ON previews BEGIN\n"
      "  UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'previews_version';\nEND");
  // A column reads name:type:notnull:default:pk. So "hash:BLOB:1::1" is a required blob without
  // default that is the first key column, and "gps_corrected:INTEGER:1:0:0" is required, defaults
  // to 0 and is not in the key.
  EXPECT_EQ(
      sqlite3_cli(path,
                  "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
                  "coalesce(dflt_value, '') || ':' || pk, ' ') FROM pragma_table_info('photos')"),
      "hash:BLOB:1::1 size:INTEGER:1::0 person:BLOB:0::0 source_device:BLOB:0::0 "
      "source_camera:BLOB:0::0 "
      "source:INTEGER:1::0 media:INTEGER:1::0 mime:TEXT:0::0 original_name:TEXT:1::0 "
      "capture_ms:INTEGER:0::0 "
      "capture_local:TEXT:0::0 capture_offset_min:INTEGER:0::0 capture_source:INTEGER:1::0 "
      "gps_corrected:INTEGER:1:0:0 lat_e7:INTEGER:0::0 lon_e7:INTEGER:0::0 width:INTEGER:0::0 "
      "height:INTEGER:0::0 duration_ms:INTEGER:0::0 received_ms:INTEGER:1::0 status:INTEGER:1::0");

  // The epoch is left out because its value differs from one created file to the next; it is read
  // separately below and just has to parse as a number.
  const std::string meta =
      sqlite3_cli(path,
                  "SELECT key || '=' || value FROM meta WHERE key <> 'catalogue_epoch' "
                  "ORDER BY key");
  EXPECT_EQ(
      meta,
      "created_ms=1780000000000\ndevice=ddevice\nengine_version=0.1.0\nfamily=ffamily\n"
      "folder_instance=instance-1\nlast_full_scan_ms=0\npreviews_version=0\nrebuild_unfinished=1\n"
      "rows_version=0\nscan_generation=0");
  // Ten rows listed above plus catalogue_epoch make 11. There is no quick_check row yet, which is
  // why the next open of a new file runs the check.
  EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*) FROM meta"), "11");
  const std::string epoch =
      sqlite3_cli(path, "SELECT value FROM meta WHERE key = 'catalogue_epoch'");
  EXPECT_EQ(parse_meta_u64(epoch).has_value(), true) << epoch;
}

// The counters are kept by triggers inside the database, so plain SQL moves them as well as the
// index's own methods. They count touched rows, not statements and not real changes of value.
TEST(IndexOpen, CountersFollowPhotoAndPreviewRows) {
  qor_testkit::TempDir dir("qor-index");
  auto [index, report] = open_ok(dir.path() / "index.sqlite");
  auto& c = index.conn();
  auto rows = [&] { return index.rows_stamp().value().rows_version; };

  struct Case {
    std::string_view what;
    std::string_view sql;
    std::uint64_t rows_added;
    std::uint64_t previews_added;
  };
  // The cases run in this order on one index and build on each other: the update finds the row of
  // size 30, the replace turns it into 31, and the delete then takes the rows of 10 and 20 and
  // leaves that one.
  const Case cases[] = {
      {"three rows in one insert", kThreePhotos, 3, 0},
      {"an update that matches nothing", "UPDATE photos SET size = 1 WHERE size = 999", 0, 0},
      {"an update to the same values", "UPDATE photos SET size = size WHERE size = 30", 1, 0},
      {"insert or replace of an existing row",
       "INSERT OR REPLACE INTO photos (hash, size, source, media, original_name, capture_source, "
       "received_ms, status) "
       "VALUES (x'0101010101010101010101010101010101010101010101010101010101010101', 31, 1, 1, "
       "'c.jpg', 7, 1, 1)",
       1, 0},
      {"a delete of two rows", "DELETE FROM photos WHERE size < 25", 2, 0},
      {"files rows",
       "INSERT INTO files (rel_path, area, size, mtime_ms, state, scan_gen, first_seen_ms) VALUES "
       "('a/b.jpg', 1, 1, 1, 1, 0, 1); UPDATE files SET size = 2; DELETE FROM files",
       0, 0},
      {"previews rows",
       "INSERT INTO previews VALUES (x'01', 320, 1, 1, 1), (x'01', 1600, 1, 1, 1); "
       "UPDATE previews SET bytes = 5 WHERE px = 320",
       0, 3},
  };
  for (const auto& k : cases) {
    // The stamps are compared as differences, so a case states just its own effect although the
    // counters keep growing through the loop.
    const auto before = index.rows_stamp().value();
    ASSERT_TRUE(c.exec(k.sql)) << k.what;
    const auto after = index.rows_stamp().value();
    EXPECT_EQ(after.rows_version - before.rows_version, k.rows_added) << k.what;
    EXPECT_EQ(after.previews_version - before.previews_version, k.previews_added) << k.what;
    // The handle in the stamp stays that of the open index, however far the counters have moved.
    EXPECT_EQ(after.handle, index.handle());
  }
  // 3 inserted + 1 updated + 1 replaced + 2 deleted = 7. The files and previews cases add nothing
  // to this counter.
  EXPECT_EQ(rows(), 7u);
}

// One way to make an existing index unusable, with the reason the next open must report for it.
struct SetAside {
  std::string_view what;
  // Makes the file at the path (an index already exists there).
  void (*spoil)(const fs::path&);
  // Compared in full with the report's text, so rewording a message in the index means changing it
  // here.
  std::string reason;
};

void set_version_2(const fs::path& p) { sqlite3_cli(p, "PRAGMA user_version = 2"); }
// Text without the SQLite header, so the failure shows when the settings are applied and not at
// the open itself. The side files go too, because a leftover log belongs to the database that was
// overwritten. Removing a file that does not exist is no error, so this also works on a path that
// never held an index.
void write_garbage(const fs::path& p) {
  qor_testkit::write_file(p, std::string(8192, 'x'));
  fs::remove(p.native() + "-wal");
  fs::remove(p.native() + "-shm");
}
// Puts the two records of the file's health at odds. A stored "ok" would let the open skip the
// check, so the marker file has to win. The row may not exist yet, hence INSERT OR REPLACE.
void mark_damaged_but_ok(const fs::path& p) {
  sqlite3_cli(p, "INSERT OR REPLACE INTO meta VALUES ('quick_check', 'ok')");
  qor_testkit::write_file(damage_marker(p), "quick_check failed");
}
void drop_epoch(const fs::path& p) {
  sqlite3_cli(p, "DELETE FROM meta WHERE key = 'catalogue_epoch'");
}
// 0 is what SQLite reports for a file whose version was never set, as after a creation that did
// not commit.
void set_version_0(const fs::path& p) { sqlite3_cli(p, "PRAGMA user_version = 0"); }
void drop_meta(const fs::path& p) { sqlite3_cli(p, "DROP TABLE meta"); }
void drop_photos(const fs::path& p) { sqlite3_cli(p, "DROP TABLE photos"); }

TEST(IndexOpen, DamagedOrTooNewFilesAreSetAsideAndRebuilt) {
  const SetAside cases[] = {
      {"newer version", set_version_2, "schema version 2 is newer"},
      {"garbage", write_garbage, "settings: file is not a database"},
      {"damage marker beside an ok", mark_damaged_but_ok, "quick_check: an earlier check failed"},
      {"no catalogue epoch", drop_epoch, "no catalogue_epoch"},
      {"version 0", set_version_0, "schema version 0 has no migration"},
      {"no meta table", drop_meta, "table meta is missing"},
      {"no photos table", drop_photos, "table photos is missing"},
  };
  for (const auto& k : cases) {
    qor_testkit::TempDir dir("qor-index");
    const fs::path path = dir.path() / "index.sqlite";
    // Read before the file is spoiled, because one of the cases deletes this very row.
    std::uint64_t old_epoch = 0;
    {
      auto [index, _] = open_ok(path);
      old_epoch = index.catalogue_epoch().value();
    }
    k.spoil(path);
    // The time passed in becomes the suffix of the set-aside name: kNow is 1780000000000, so kNow
    // + 1 gives ".bad-1780000000001".
    auto [index, report] = open_ok(path, kNow + 1);
    EXPECT_TRUE(report.created) << k.what;
    ASSERT_TRUE(report.moved_aside) << k.what;
    EXPECT_EQ(report.moved_aside->first, dir.path() / "index.sqlite.bad-1780000000001") << k.what;
    EXPECT_EQ(report.moved_aside->second, k.reason) << k.what;
    EXPECT_TRUE(fs::exists(report.moved_aside->first)) << k.what;
    // The marker must go with the damaged file. If it stayed, the fresh index would be judged
    // damaged at its next open as well.
    EXPECT_FALSE(fs::exists(damage_marker(path))) << k.what;
    // A rebuilt catalogue gets another epoch, so whoever remembers the old one can tell that the
    // content started over.
    EXPECT_NE(index.catalogue_epoch().value(), old_epoch) << k.what;
    // The new file starts empty, and this flag records that its content has yet to be filled in
    // again.
    EXPECT_EQ(index.meta("rebuild_unfinished").value(), std::optional<std::string>("1")) << k.what;
  }
}

TEST(IndexOpen, TruncatedFileIsSetAside) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  {
    auto [index, _] = open_ok(path);
    // 3000 rows spread the table over many pages, so that cutting the file in half removes pages
    // that are in use.
    ASSERT_TRUE(index.conn().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO photos (hash, size, source, media, original_name, capture_source, "
        "received_ms, status) "
        "SELECT randomblob(32), i, 1, 1, 'photo-' || i || '.jpg', 7, i, 1 FROM n"));
  }
  // Shows that the file was sound before the cut, so the damage found below comes from the cut.
  // The last connection to close also moves the write-ahead log into the main file, which is the
  // one being cut.
  ASSERT_EQ(sqlite3_cli(path, "PRAGMA quick_check"), "ok");
  fs::resize_file(path, fs::file_size(path) / 2);
  auto [index, report] = open_ok(path, kNow + 1);
  EXPECT_TRUE(report.created);
  ASSERT_TRUE(report.moved_aside);
  // Where SQLite notices the missing pages depends on which it reads first.
  EXPECT_TRUE(report.moved_aside->second.ends_with("database disk image is malformed") ||
              report.moved_aside->second.starts_with("quick_check: "))
      << report.moved_aside->second;
}

TEST(IndexOpen, CreationKilledBeforeCommitIsRebuiltAtTheNextOpen) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  // The open runs in a child process because it ends in SIGKILL, which no handler or destructor
  // can soften: nothing gets rolled back or closed, as in a crash.
  const int status = test::in_child([&] {
    OpenOptions o;
    o.seams.fault = [](std::string_view step) {
      if (step == "create commit") ::kill(::getpid(), SIGKILL);
      return 0;
    };
    (void)Index::open(path, test::test_init(), kNow, o);
  });
  // If the step "create commit" were renamed, the child would end normally and the test would stop
  // here instead of passing without a kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The file exists but the creation never committed, so the version is still 0. The next open
  // therefore treats it like the "version 0" case above.
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "0");
  auto [index, report] = open_ok(path, kNow + 5);
  EXPECT_TRUE(report.created);
  ASSERT_TRUE(report.moved_aside);
  EXPECT_EQ(report.moved_aside->second, "schema version 0 has no migration");
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "1");
}

TEST(IndexOpen, OnlyTheNewestSetAsideFileStays) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  // A neighbour that shares the index's name as a prefix but has no ".bad-" part; the clean-up of
  // older set-aside files must leave it alone.
  qor_testkit::write_file(dir.path() / "index.sqlite.other", "kept");
  write_garbage(path);
  { auto [index, report] = open_ok(path, 1000); }
  // Overwrites the index that the previous open rebuilt, so the next open has a second file to set
  // aside. It becomes .bad-2000, and .bad-1000 has to go.
  write_garbage(path);
  { auto [index, report] = open_ok(path, 2000); }
  EXPECT_EQ(bad_files(dir.path()), std::vector<std::string>{"index.sqlite.bad-2000"});
  EXPECT_TRUE(fs::exists(dir.path() / "index.sqlite.other"));
}

TEST(IndexOpen, NonUtf8ByteInTheNameIsReplacedInTheSetAsideName) {
  qor_testkit::TempDir dir("qor-index");
  // The byte 0xff cannot occur in UTF-8. The set-aside name holds the three bytes EF BF BD, the
  // replacement character U+FFFD, in its place.
  const fs::path path = dir.path() / "ind\xffx.sqlite";
  write_garbage(path);
  auto [index, report] = open_ok(path, 42);
  ASSERT_TRUE(report.moved_aside);
  EXPECT_EQ(report.moved_aside->first, dir.path() / "ind\xEF\xBF\xBDx.sqlite.bad-42");
  EXPECT_TRUE(fs::exists(report.moved_aside->first));
  // Just the set-aside name is changed: the new index is made under the path as given, raw byte
  // included.
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "1");
}

// Old and new files both carry user_version 1, so the version cannot tell the open what is
// missing; the upgrade has to go by the tables, columns and indexes it finds.
TEST(IndexOpen, OldVersionOneFileIsUpgradedInPlace) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  // The earlier form: no gps_corrected column, no counters, the old
  // calendar index, and two photos.
  const std::string old = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE files (id INTEGER PRIMARY KEY, rel_path TEXT NOT NULL UNIQUE, disk_name BLOB, area INTEGER NOT NULL,
  size INTEGER NOT NULL, mtime_ms INTEGER NOT NULL, file_id BLOB, hash BLOB, state INTEGER NOT NULL,
  gone_since_ms INTEGER, scan_gen INTEGER NOT NULL, first_seen_ms INTEGER NOT NULL);
CREATE INDEX files_hash ON files(hash);
CREATE TABLE photos (hash BLOB PRIMARY KEY, size INTEGER NOT NULL, person BLOB, source_device BLOB,
  source_camera BLOB, source INTEGER NOT NULL, media INTEGER NOT NULL, mime TEXT, original_name TEXT NOT NULL,
  capture_ms INTEGER, capture_local TEXT, capture_offset_min INTEGER, capture_source INTEGER NOT NULL,
  lat_e7 INTEGER, lon_e7 INTEGER, width INTEGER, height INTEGER, duration_ms INTEGER, received_ms INTEGER NOT NULL,
  status INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX photos_capture ON photos(capture_ms);
CREATE INDEX photos_calendar ON photos(capture_local, status);
CREATE TABLE previews (hash BLOB NOT NULL, px INTEGER NOT NULL, bytes INTEGER NOT NULL, made_by INTEGER NOT NULL,
  made_ms INTEGER NOT NULL, PRIMARY KEY (hash, px)) WITHOUT ROWID;
INSERT INTO meta VALUES ('catalogue_epoch', '77'), ('quick_check', 'ok');
INSERT INTO photos (hash, size, source, media, original_name, capture_source, received_ms, status)
  VALUES (x'01', 1, 1, 1, 'a.jpg', 7, 1, 1), (x'02', 2, 1, 1, 'b.jpg', 7, 1, 1);
PRAGMA user_version = 1;
)sql";
  // These statements print nothing when they succeed, so an error in the old schema text shows as
  // output here.
  ASSERT_EQ(sqlite3_cli(path, old), "");
  auto [index, report] = open_ok(path);
  EXPECT_FALSE(report.created);
  EXPECT_FALSE(report.moved_aside);
  // The stored epoch survives, which proves that the file was kept and not rebuilt.
  EXPECT_EQ(index.catalogue_epoch().value(), 77u);
  EXPECT_EQ(sqlite3_cli(path, "SELECT gps_corrected FROM photos"), "0\n0");
  // photos_calendar is gone and the newer indexes are there. photos_person and photos_size, which
  // a fresh file has, are not in this list: an upgraded file need not match a fresh one index for
  // index.
  EXPECT_EQ(
      sqlite3_cli(path,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'photos' "
                  "ORDER BY name"),
      "photos_calendar_size\nphotos_capture\nphotos_capture_local\nphotos_month\nphotos_newest\n"
      "photos_person_newest\nphotos_videos");
  // Three triggers each for photos and previews.
  EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), "6");
  // The two photos were inserted before the triggers existed, so they are not counted. The update
  // below touches both rows and brings the counter to 2.
  EXPECT_EQ(index.rows_stamp().value().rows_version, 0u);
  ASSERT_TRUE(index.conn().exec("UPDATE photos SET status = 2"));
  EXPECT_EQ(index.rows_stamp().value().rows_version, 2u);
  // Opening again changes nothing: every upgrade step is idempotent.
  auto again = Index::open(path, test::test_init(), kNow);
  ASSERT_TRUE(again) << again.error().message();
  // Still 2: a repeated upgrade may neither reset the counter nor write to the photos rows, since
  // that would fire the triggers.
  EXPECT_EQ(again->first.rows_stamp().value().rows_version, 2u);
}

// A file from before the open reports had their key index: its reports stay
// and the lookup of an open report by its key goes through the new index.
TEST(IndexOpen, AFileWithoutTheOpenReportKeyGetsIt) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  {
    auto [index, _] = open_ok(path);
    ASSERT_TRUE(index.add_report(3, std::nullopt, "Anna/a.jpg", kNow));
  }
  // Takes the file back to the state before the index existed, while its report stays in the
  // table.
  ASSERT_EQ(sqlite3_cli(path, "DROP INDEX reports_open_key"), "");
  // The term "answered_ms IS NULL" has to be in the query, because SQLite uses a partial index
  // just when the query implies the index's own condition.
  const std::string lookup =
      "EXPLAIN QUERY PLAN SELECT id FROM reports WHERE kind = 3 AND hash IS NULL AND rel_path IS "
      "'Anna/a.jpg' "
      "AND answered_ms IS NULL";
  EXPECT_EQ(sqlite3_cli(path, lookup).find("reports_open_key"), std::string::npos);

  auto [index, report] = open_ok(path);
  EXPECT_FALSE(report.created);
  EXPECT_EQ(
      sqlite3_cli(path, "SELECT sql FROM sqlite_master WHERE name = 'reports_open_key'"),
      "CREATE INDEX reports_open_key ON reports(kind, hash, rel_path) WHERE answered_ms IS NULL");
  // All three columns have to appear in the plan. A plan that names the index but searches by kind
  // alone would still walk through the open reports of that kind.
  EXPECT_NE(sqlite3_cli(path, lookup)
                .find("USING INDEX reports_open_key (kind=? AND hash=? AND rel_path=?)"),
            std::string::npos)
      << sqlite3_cli(path, lookup);
  // The report is found again, not filed twice.
  const auto first = index.open_reports(3).value();
  ASSERT_EQ(first.size(), 1u);
  // Filing the same kind, hash and path again while the report is open returns the id of the
  // existing row, even with a later time.
  EXPECT_EQ(index.add_report(3, std::nullopt, "Anna/a.jpg", kNow + 1).value(), first[0].id);
  EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*) FROM reports"), "1");
}

TEST(IndexOpen, FailureThatIsNotDamageIsRetriedAndTheFileStays) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  { auto [index, _] = open_ok(path); }
  const auto clock = qor_clock::ManualClock::shared();
  const auto start = clock->monotonic();
  std::vector<std::chrono::milliseconds> pauses;
  int opens = 0;
  OpenOptions o;
  o.clock = clock;
  // Pauses are recorded and move the manual clock instead of waiting, so a retry limit measured on
  // either the count or the clock can be reached without real time passing.
  o.sleep = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    clock->advance(d);
  };
  // Counts the attempt and fails it; the comma operator returns the error code after the
  // increment.
  o.seams.fault = [&](std::string_view step) {
    return step == "open" ? (++opens, sqlite_code::kIoErr) : 0;
  };
  auto r = Index::open(path, test::test_init(), kNow, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid: the index could not be opened and is not damaged: open: disk I/O error");
  // Five attempts have four pauses between them: 4 * 300 ms = 1200 ms on the clock. No pause
  // follows the last failure.
  EXPECT_EQ(opens, 5);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(300)));
  EXPECT_EQ(clock->monotonic().millis_since(start), 1200u);
  // An I/O error says nothing about the content, so the file must neither be moved aside nor
  // replaced.
  EXPECT_TRUE(bad_files(dir.path()).empty());
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "1");

  // A busy file that frees up on the third attempt opens normally.
  opens = 0;
  pauses.clear();
  o.seams.fault = [&](std::string_view step) {
    // The count goes up just at the "settings" step, thanks to the short circuit. Attempts 1 and 2
    // are busy and the third goes through, which leaves two pauses.
    return step == "settings" && ++opens <= 2 ? sqlite_code::kBusy : 0;
  };
  auto ok = Index::open(path, test::test_init(), kNow, o);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->second.created);
  EXPECT_EQ(pauses.size(), 2u);
}

TEST(IndexOpen, StoredOkSkipsTheCheckAndPendingRunsIt) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  { auto [index, _] = open_ok(path); }
  int checks = 0;
  OpenOptions o;
  // Counts the runs of the check and returns 0, so the real check still takes place.
  o.seams.fault = [&](std::string_view step) { return step == "quick_check" ? (++checks, 0) : 0; };

  // No value yet: checked once, then "ok" is stored and trusted.
  for (int k = 0; k < 2; ++k) {
    auto r = Index::open(path, test::test_init(), kNow, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.meta("quick_check").value(), std::optional<std::string>("ok"));
  }
  // The first pass finds no stored value and checks; the second finds "ok" and skips, so two opens
  // make one check.
  EXPECT_EQ(checks, 1);
  sqlite3_cli(path, "UPDATE meta SET value = 'pending' WHERE key = 'quick_check'");
  // Drops the lines logged by the earlier opens, so the counts of 1 below belong to the next open
  // alone.
  test::CaptureSink::get().clear();
  auto r = Index::open(path, test::test_init(), kNow, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(r->first.meta("quick_check").value(), std::optional<std::string>("ok"));
  const auto lines = test::CaptureSink::get().with_message("index open: where the time went");
  ASSERT_EQ(lines.size(), 1u);
  for (const char* field :
       {"file_open_ms", "settings_ms", "quick_check_ms", "db_bytes", "wal_bytes", "shm_bytes"}) {
    EXPECT_TRUE(lines[0].fields.contains(field)) << field;
  }
  EXPECT_EQ(
      test::CaptureSink::get().with_message("index open: the steps after the file check").size(),
      1u);
}

TEST(IndexOpen, RelativePathStartingWithFileIsNotReadAsUri) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is put back right after the open and
  // before the first ASSERT, which would leave the function early.
  fs::current_path(dir.path());
  // Read as an SQLite URI, this name would ask for a database in memory and leave no file behind.
  // It has to be taken as a plain folder name with an odd spelling.
  auto r = Index::open("file:evil?mode=memory/index.sqlite", test::test_init(), kNow);
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  // The path is made absolute while the temporary folder is current, so the later change of
  // directory does not affect it.
  EXPECT_TRUE(r->first.path().is_absolute());
  EXPECT_TRUE(fs::exists(dir.path() / "file:evil?mode=memory" / "index.sqlite"));
}

TEST(IndexOpen, HelperPaths) {
  EXPECT_EQ(damage_marker("/a/index.sqlite"), fs::path("/a/index.sqlite.damaged"));
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  // Asking for the sizes of a missing index gives 0, not an error.
  EXPECT_EQ(index_file_sizes(path).db, 0u);
  auto [index, _] = open_ok(path);
  const auto sizes = index_file_sizes(path);
  // The sum is tested because fresh content may still sit in the write-ahead log. The shm file
  // exists while a connection in WAL mode is open, so the index has to stay open here.
  EXPECT_GT(sizes.db + sizes.wal, 0u);
  EXPECT_GT(sizes.shm, 0u);
}

}  // namespace
}  // namespace qor_library::index
