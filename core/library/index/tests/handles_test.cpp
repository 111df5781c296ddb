/*
 * Checks what belongs to an open handle and to startup: numbers kept as text in meta, the stamp
 * that tells when rows changed, read handles beside a writer, and the gate that background work
 * waits at. The index tests open a database in a temporary folder of their own. The gate tests run
 * on a manual clock, so time passes for the gate only when a test advances it.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/library/index/index.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace qor_library::index {
namespace {

namespace fs = std::filesystem;
using test::open_ok;

// Text that is not an optional sign and decimal digits within the 64-bit range reads as 0, the
// same as a missing key. Only meta() tells the two apart, as it returns the stored text unchanged.
TEST(IndexMeta, SignedNumbers) {
  qor_testkit::TempDir dir("qor-index");
  auto [index, _] = open_ok(dir.path() / "index.sqlite");
  EXPECT_EQ(index.meta_i64("no such key").value(), 0);
  EXPECT_EQ(index.meta("no such key").value(), std::nullopt);
  // The two 19-digit values that give 0 are one past either end of the range, and the last two
  // cases are the ends themselves, so a wrong overflow check fails on one side or the other.
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"12a", 0},
      {"a12", 0},
      {" 7", 0},
      {"+-7", 0},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"-5", -5},
      {"+7", 7},
      {"0042", 42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(index.set_meta("n", text));
    EXPECT_EQ(index.meta("n").value(), std::optional<std::string>(text));
    EXPECT_EQ(index.meta_i64("n").value(), want) << "'" << text << "'";
  }
}

// Unlike meta_i64, an unreadable epoch is an error and not 0, because 0 is a valid epoch. A minus
// sign is refused even in "-0", and a missing row gives the same error code as bad text.
TEST(IndexMeta, CatalogueEpoch) {
  qor_testkit::TempDir dir("qor-index");
  auto [index, _] = open_ok(dir.path() / "index.sqlite");
  // A new database already has an epoch.
  EXPECT_TRUE(index.catalogue_epoch());
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"+3", 3},
      {"0", 0},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(index.set_meta("catalogue_epoch", text));
    auto got = index.catalogue_epoch();
    if (want) {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().code(), "not_found");
      EXPECT_EQ(got.error().message(), "not found: catalogue_epoch");
    }
  }
  ASSERT_TRUE(index.conn().exec("DELETE FROM meta WHERE key = 'catalogue_epoch'"));
  ASSERT_FALSE(index.catalogue_epoch());
  EXPECT_EQ(index.catalogue_epoch().error().code(), "not_found");
}

TEST(IndexStamp, NegativeCounterReadsAsZero) {
  qor_testkit::TempDir dir("qor-index");
  auto [index, _] = open_ok(dir.path() / "index.sqlite");
  ASSERT_TRUE(index.set_meta("rows_version", "-4"));
  ASSERT_TRUE(index.set_meta("previews_version", "12"));
  // The stamp also carries the handle's number, so stamps from two handles differ even when the
  // counters agree.
  EXPECT_EQ(index.rows_stamp().value(), (RowsStamp{index.handle(), 0, 12}));
}

TEST(IndexReaders, HandlesAreDistinctAndSeeCommittedRows) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  auto [writer, _] = open_ok(path);
  auto a = Index::open_reader_timed(path);
  auto b = Index::open_reader_timed(path);
  ASSERT_TRUE(a && b);
  auto& [ra, times] = *a;
  auto& rb = b->first;
  EXPECT_NE(ra.handle(), rb.handle());
  EXPECT_NE(ra.handle(), writer.handle());
  EXPECT_GE(times.file_open.count(), 0);
  EXPECT_EQ(ra.read_ahead().value(), 0u);

  const auto before = ra.rows_stamp().value();
  // Plain SQL passes by the index's own insert methods, yet both counters move, and the reader
  // sees the new values without being opened again.
  ASSERT_TRUE(writer.conn().exec(
      "INSERT INTO photos (hash, size, source, media, original_name, capture_source, received_ms, "
      "status) VALUES "
      "(randomblob(32), 1, 1, 1, 'a', 7, 1, 1), (randomblob(32), 2, 1, 1, 'b', 7, 1, 1);"
      "INSERT INTO previews VALUES (randomblob(32), 320, 1, 1, 1);"
      "INSERT INTO files (rel_path, area, size, mtime_ms, hash, state, scan_gen, first_seen_ms) "
      "VALUES ('x', 1, 1, 1, randomblob(32), 1, 0, 1)"));
  const auto after = ra.rows_stamp().value();
  EXPECT_NE(before, after);
  EXPECT_EQ(after.rows_version, 2u);
  EXPECT_EQ(after.previews_version, 1u);
  EXPECT_EQ(rb.read_ahead().value(), 2u);

  // A read handle cannot write.
  auto w = ra.set_meta("k", "v");
  ASSERT_FALSE(w);
  EXPECT_EQ(sqlite_primary(w.error()), sqlite_code::kReadOnly);
}

TEST(IndexReaders, FailuresOnMissingAndForeignFiles) {
  qor_testkit::TempDir dir("qor-index");
  // Opening a reader does not create the file: a path with nothing there fails as cannot open,
  // which is distinct from the damage reported for a file that is no database.
  auto missing = Index::open_reader_timed(dir.path() / "none.sqlite");
  ASSERT_FALSE(missing);
  EXPECT_EQ(sqlite_primary(missing.error()), sqlite_code::kCantOpen);

  const fs::path garbage = dir.path() / "garbage.sqlite";
  qor_testkit::write_file(garbage, std::string(4096, 'g'));
  auto foreign = Index::open_reader_timed(garbage);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(is_damage(foreign.error()));
  EXPECT_EQ(foreign.error().message(), "index database: file is not a database");
}

TEST(StartupGateTest, OpenGateReturnsAtOnce) {
  StartupGate gate(qor_clock::ManualClock::shared());
  EXPECT_FALSE(gate.is_open());
  // Opening twice is allowed and leaves the gate open.
  gate.open();
  gate.open();
  EXPECT_TRUE(gate.is_open());
  gate.wait();  // a test clock that never moves: only an open gate returns
}

TEST(StartupGateTest, ClosedGateWaitsOneAndAHalfSecondsOfClockTime) {
  const auto clock = qor_clock::ManualClock::shared();
  StartupGate gate(clock);
  qor_clock::MonoTime began, ended;
  // The thread writes began and ended, and this one reads them only after the future is ready,
  // which orders the accesses. As done is declared last it is destroyed first, so its destructor
  // waits for the thread while the gate and the times still exist.
  auto done = std::async(std::launch::async, [&] {
    began = clock->monotonic();
    gate.wait();
    ended = clock->monotonic();
  });
  // The clock moves in small steps; the waiter may take a moment to notice
  // the last one, so the upper bound leaves room for a few more steps. A
  // gate that waited on real time would let the clock run far past it.
  constexpr auto kStep = std::chrono::milliseconds(10);
  // Up to one real millisecond of waiting goes with 10 ms of clock time, so the 1.5 seconds pass
  // in about 150 steps. The upper bound below is 1500 + 50 * 10 = 2000 ms.
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    clock->advance(kStep);
  const auto waited = ended.millis_since(began);
  EXPECT_GE(waited, 1500u);
  EXPECT_LE(waited, 1500u + 50 * kStep.count());
}

// The waiters may reach the gate before or after it opens, and both must return. The clock stands
// still, so the time limit cannot free them: a missed wake-up would show as a test that hangs in
// get().
TEST(StartupGateTest, OpeningWakesWaiters) {
  auto gate = std::make_shared<StartupGate>(qor_clock::ManualClock::shared());
  auto a = std::async(std::launch::async, [&] { gate->wait(); });
  auto b = std::async(std::launch::async, [&] { gate->wait(); });
  gate->open();
  a.get();
  b.get();
}

TEST(RandomNumbers, DrawsDiffer) {
  const auto a = random_u64();
  const auto b = random_u64();
  ASSERT_TRUE(a && b);
  // Two equal 64-bit draws are possible, but with even odds for every value the chance is 1 in
  // 2^64.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qor_library::index
