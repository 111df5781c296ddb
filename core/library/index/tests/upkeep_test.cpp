/*
 * Exercises the pass that checkpoints and checks an index after it has been opened. The tests
 * compare four things: the quick_check value in the meta table, the damage marker file, one log
 * line and what the next open does. A Seams callback is asked by step name; returning 0 lets the
 * step go on and an SQLite code makes it fail. The pass runs either on its own thread, between
 * start_upkeep and finish_upkeep, or directly through upkeep on a given connection. The log sink
 * is shared, so a test clears it just before the run whose line it reads.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qor/async/thread.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/library/index/index.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace qor_library::index {
namespace {

namespace fs = std::filesystem;
using test::CaptureSink;
using test::kNow;
using test::open_ok;
using test::sqlite3_cli;

// Must stay in step with the message the upkeep logs, or logged_outcome finds no line at all.
constexpr std::string_view kUpkeepLine = "index upkeep after the open";

// Reads the value without going through Index::open, which may run its own check and change what
// is stored. The key goes into the SQL text as it is, so it must not hold a single quote.
std::string meta_by_cli(const fs::path& path, std::string_view key) {
  return sqlite3_cli(path, fmt::format("SELECT value FROM meta WHERE key = '{}'", key));
}

// The outcome fields of the one upkeep line logged since the last clear.
std::pair<std::string, std::string> logged_outcome() {
  const auto lines = CaptureSink::get().with_message(kUpkeepLine);
  // With no line or several, the count takes the place of the outcome, so a failed comparison
  // prints "lines: 0" or "lines: 2" instead of indexing an empty list.
  if (lines.size() != 1) return {"lines: " + std::to_string(lines.size()), ""};
  return {lines[0].fields.at("check"), lines[0].fields.at("trouble")};
}

TEST(IndexUpkeep, PendingWhileCheckingThenOk) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  auto [index, _] = open_ok(path);
  std::string during, thread_name;
  Seams seams;
  // Runs in the middle of the upkeep, on its thread. It writes to locals of the test, which are
  // read only after finish_upkeep has returned.
  seams.fault = [&](std::string_view step) {
    if (step == "quick_check") {
      thread_name = qor_async::current_thread_name();
      // A separate reader sees only what is committed, so this proves that "pending" is on disk
      // before the check begins and not merely set in an open transaction.
      auto reader = Index::open_reader_timed(path);
      during = reader ? reader->first.meta("quick_check").value().value_or("none")
                      : reader.error().message();
    }
    return 0;
  };
  CaptureSink::get().clear();
  auto gate = std::make_shared<StartupGate>();
  // The gate is still shut here; the upkeep gets to its steps only after the open() that follows.
  index.start_upkeep(gate, seams);
  gate->open();
  index.finish_upkeep(false);

  EXPECT_EQ(during, "pending");
  // The system keeps 15 bytes of a thread name.
  EXPECT_TRUE(std::string_view("qor-index-upkeep").starts_with(thread_name)) << thread_name;
  // The test above would also accept an empty name, so this one asks for at least 14 characters.
  // The full name has 16, of which 15 are kept: "qor-index-upkee".
  EXPECT_TRUE(thread_name.starts_with("qor-index-upke")) << thread_name;
  EXPECT_EQ(index.meta("quick_check").value(), std::optional<std::string>("ok"));
  EXPECT_EQ(logged_outcome(), std::make_pair(std::string("ok"), std::string("none")));
  const auto line = CaptureSink::get().with_message(kUpkeepLine).at(0);
  for (const char* f : {"checkpoint_busy", "checkpoint_ms", "quick_check_ms", "wal_bytes_before",
                        "wal_bytes_after"}) {
    EXPECT_TRUE(line.fields.contains(f)) << f;
  }
  // "0" is a checkpoint that ran without being blocked; one that failed is logged as "-1", as a
  // later test shows.
  EXPECT_EQ(line.fields.at("checkpoint_busy"), "0");
  EXPECT_FALSE(fs::exists(damage_marker(path)));
}

TEST(IndexUpkeep, OverwrittenIndexPageIsMarkedAndSetAsideAtTheNextOpen) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path original = dir.path() / "original.sqlite";
  {
    auto [index, _] = open_ok(original);
    // The recursion adds a row while i < 3000, so the last row has i = 3000 and each row gets its
    // own capture time.
    ASSERT_TRUE(index.conn().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO photos (hash, size, source, media, original_name, capture_source, "
        "received_ms, capture_ms, "
        "status) SELECT randomblob(32), i, 1, 1, 'photo-' || i || '.jpg', 7, i, i * 1000, 1 FROM "
        "n"));
    ASSERT_TRUE(index.set_meta("quick_check", "ok"));
  }
  const fs::path path = dir.path() / "index.sqlite";
  // Only the main file is copied, so the index has to be closed first: pages still in a
  // write-ahead log would be left behind.
  fs::copy_file(original, path);
  const long page_size = std::stol(sqlite3_cli(path, "PRAGMA page_size"));
  const long root = std::stol(
      sqlite3_cli(path, "SELECT rootpage FROM sqlite_master WHERE name = 'photos_capture'"));
  {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // SQLite numbers pages from 1, so page n starts at (n - 1) * page_size. With pages of 4096
    // bytes, root page 5 starts at byte 16384.
    std::fseek(f, (root - 1) * page_size, SEEK_SET);
    const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  {
    // The stored "ok" lets the open skip its own check; the upkeep finds it.
    auto [index, report] = open_ok(path);
    ASSERT_FALSE(report.created);
    CaptureSink::get().clear();
    index.start_upkeep(nullptr);
    index.finish_upkeep(false);
    EXPECT_EQ(logged_outcome().first, "failed");
  }
  // The verdict is kept in the marker beside the database and not inside the damaged file, where
  // the value stays "pending".
  EXPECT_EQ(qor_testkit::read_file(damage_marker(path)), "quick_check failed");
  EXPECT_EQ(meta_by_cli(path, "quick_check"), "pending");
  // This open acts on the marker alone: it moves the file aside, gives the earlier check as the
  // reason and removes the marker, so that the new index does not inherit the verdict.
  auto [index, report] = open_ok(path, kNow + 9);
  ASSERT_TRUE(report.moved_aside);
  EXPECT_EQ(report.moved_aside->second, "quick_check: an earlier check failed");
  EXPECT_FALSE(fs::exists(damage_marker(path)));
}

TEST(IndexUpkeep, DroppedWriteHandleEndsAThreadWaitingAtTheGate) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  {
    auto [index, _] = open_ok(path);
    ASSERT_TRUE(index.set_meta("quick_check", "pending"));
    // A test clock that never moves: only the drop can release the thread.
    auto gate = std::make_shared<StartupGate>(qor_clock::ManualClock::shared());
    CaptureSink::get().clear();
    // Neither gate->open() nor finish_upkeep follows. Leaving the block destroys the index, which
    // has to end the waiting thread and have its line logged before the expectations below run.
    index.start_upkeep(gate);
  }
  EXPECT_EQ(logged_outcome(), std::make_pair(std::string("pending"), std::string("interrupted")));
  EXPECT_EQ(meta_by_cli(path, "quick_check"), "pending");
  EXPECT_FALSE(fs::exists(damage_marker(path)));

  int checks = 0;
  OpenOptions o;
  // The comma expression counts the check and still yields 0, so the check itself goes on as
  // usual.
  o.seams.fault = [&](std::string_view step) { return step == "quick_check" ? (++checks, 0) : 0; };
  auto r = Index::open(path, test::test_init(), kNow, o);
  ASSERT_TRUE(r) << r.error().message();
  // A stored "pending" makes the open do the check itself, exactly once, and then store "ok".
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(r->first.meta("quick_check").value(), std::optional<std::string>("ok"));
}

TEST(IndexUpkeep, ProcessKilledDuringTheCheckLeavesPending) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  { auto [index, _] = open_ok(path); }
  // The block above has closed the parent's index, because an SQLite connection must not be
  // carried into a forked child. The child opens its own.
  const int status = test::in_child([&] {
    auto r = Index::open(path, test::test_init(), kNow);
    // A failed open ends as a normal exit with status 3, which the WIFSIGNALED assertion tells
    // apart from the kill.
    if (!r) ::_exit(3);
    Seams seams;
    seams.fault = [](std::string_view step) {
      // SIGKILL cannot be caught, so no destructor or handler gets to tidy up; what remains is
      // what was committed before the check.
      if (step == "quick_check") ::kill(::getpid(), SIGKILL);
      return 0;
    };
    r->first.start_upkeep(nullptr, seams);
    r->first.finish_upkeep(false);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(meta_by_cli(path, "quick_check"), "pending");
  int checks = 0;
  OpenOptions o;
  o.seams.fault = [&](std::string_view step) { return step == "quick_check" ? (++checks, 0) : 0; };
  auto r = Index::open(path, test::test_init(), kNow, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(r->first.meta("quick_check").value(), std::optional<std::string>("ok"));
}

TEST(IndexUpkeep, OutcomeOfEachKindOfFailure) {
  struct Case {
    int code;
    std::string_view check;
    std::string_view trouble;
  };
  // Only the two codes that speak of the file's content give "failed". The others say that the
  // check could not be completed, so the state stays "pending". An extended code keeps its primary
  // code in the low byte, so 3 << 8 must not change the outcome.
  const Case cases[] = {
      {sqlite_code::kBusy, "pending", "busy"},
      {sqlite_code::kLocked, "pending", "busy"},
      {sqlite_code::kReadOnly, "pending", "read_only"},
      {sqlite_code::kInterrupt, "pending", "interrupted"},
      {sqlite_code::kIoErr, "pending", "io_error"},
      {sqlite_code::kIoErr | (3 << 8), "pending", "io_error"},  // an extended I/O code
      {sqlite_code::kFull, "pending", "disk_full"},
      {sqlite_code::kNoMem, "pending", "other"},
      {sqlite_code::kCorrupt, "failed", "damaged"},
      {sqlite_code::kNotADb, "failed", "damaged"},
  };
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  auto [index, _] = open_ok(path);
  for (const auto& k : cases) {
    // Starting from "ok" shows that the "pending" found afterwards was written by this very run.
    ASSERT_TRUE(index.set_meta("quick_check", "ok"));
    // The kCorrupt case leaves a marker that would otherwise still be there for the case after it.
    fs::remove(damage_marker(path));
    auto conn = Connection::open(path, open_flags::kReadWrite);
    ASSERT_TRUE(conn);
    Seams seams;
    seams.fault = [&](std::string_view step) { return step == "quick_check" ? k.code : 0; };
    CaptureSink::get().clear();
    upkeep(path, *conn, seams);
    EXPECT_EQ(logged_outcome(), std::make_pair(std::string(k.check), std::string(k.trouble)))
        << k.code;
    // Holds for the "failed" cases too: damage shows in the log line and the marker, not in this
    // value.
    EXPECT_EQ(index.meta("quick_check").value(), std::optional<std::string>("pending")) << k.code;
    EXPECT_EQ(fs::exists(damage_marker(path)), k.check == "failed") << k.code;
  }

  // A failed checkpoint is noted and the check still runs.
  auto conn = Connection::open(path, open_flags::kReadWrite);
  ASSERT_TRUE(conn);
  Seams seams;
  seams.fault = [](std::string_view step) { return step == "checkpoint" ? sqlite_code::kBusy : 0; };
  CaptureSink::get().clear();
  fs::remove(damage_marker(path));
  upkeep(path, *conn, seams);
  EXPECT_EQ(logged_outcome(), std::make_pair(std::string("ok"), std::string("none")));
  EXPECT_EQ(CaptureSink::get().with_message(kUpkeepLine).at(0).fields.at("checkpoint_busy"), "-1");
  EXPECT_EQ(index.meta("quick_check").value(), std::optional<std::string>("ok"));
}

TEST(IndexUpkeep, FinishWithoutUpkeepAndRestart) {
  qor_testkit::TempDir dir("qor-index");
  auto [index, _] = open_ok(dir.path() / "index.sqlite");
  index.finish_upkeep(true);  // nothing runs: nothing to do
  index.start_upkeep(nullptr);
  index.start_upkeep(nullptr);  // replaces the first without waiting for it
  index.finish_upkeep(false);
  Index moved = std::move(index);
  // No finish call follows, so the destructor of moved has to end this run. The directory was
  // declared first and is therefore removed last, after the index is closed.
  moved.start_upkeep(nullptr);
}

}  // namespace
}  // namespace qor_library::index
