/*
 * Checks the connection and statement wrapper against real SQLite databases in memory: how
 * integers, ids and optional values cross the boundary, which codes errors carry, how an interrupt
 * lasts, and how prepared statements are kept for reuse. Values are bound or written as SQL
 * literals, then read back through the typed column readers. The cache tests also ask SQLite
 * itself which statements exist, because a wrapper that has ended may leave its statement idle on
 * the connection.
 */
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qor/library/index/sqlite.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::index {
namespace {

// Each call opens a private database, so the tests share no tables.
Connection memory() {
  auto c = Connection::open(":memory:", open_flags::kReadWrite | open_flags::kCreate);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(SqliteWrapper, UnsignedValuesSaturateAndNegativesReadAsZero) {
  auto c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t (v)"));
  auto ins = c.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins);
  // SQLite integers are signed with 64 bits. 1 << 63 is one more than the largest of them, so it
  // and ~0 are both stored as 9223372036854775807, while 0 and 5 go in unchanged.
  for (std::uint64_t v :
       {std::uint64_t{0}, std::uint64_t{1} << 63, ~std::uint64_t{0}, std::uint64_t{5}}) {
    ASSERT_TRUE(ins->bind_u64(1, v));
    ASSERT_TRUE(ins->run());
    // SQLite refuses to bind to a statement that has run and was not reset.
    ASSERT_TRUE(ins->reset());
  }
  ASSERT_TRUE(c.exec("INSERT INTO t VALUES (-5)"));
  auto q = c.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(q);
  std::vector<std::int64_t> raw;
  std::vector<std::uint64_t> read;
  while (q->step().value()) {
    raw.push_back(q->column_i64(0));
    read.push_back(q->column_u64(0));
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(raw, (std::vector<std::int64_t>{0, kMax, kMax, 5, -5}));
  // Only the unsigned reader turns -5 into 0; the signed one above still gives -5.
  EXPECT_EQ(read, (std::vector<std::uint64_t>{0, kMax, kMax, 5, 0}));
}

TEST(SqliteWrapper, IdsAreBlobsOfExactlyTheirLength) {
  auto c = memory();
  auto q = c.prepare(
      "SELECT NULL, zeroblob(31), zeroblob(32), zeroblob(33), zeroblob(16), 'text', ?1, ?2");
  ASSERT_TRUE(q);
  qor_record::ids::Hash32 h;
  h.bytes.fill(0xab);
  ASSERT_TRUE(q->bind_id(1, h));
  // An empty optional is bound as NULL, which column 7 then shows.
  ASSERT_TRUE(q->bind_id(2, std::optional<qor_record::ids::PersonId>()));
  ASSERT_TRUE(q->step().value());
  using qor_record::ids::Hash32;
  using qor_record::ids::PersonId;
  EXPECT_FALSE(q->column_id<Hash32>(0));
  EXPECT_FALSE(q->column_id<Hash32>(1));
  EXPECT_TRUE(q->column_id<Hash32>(2));
  EXPECT_FALSE(q->column_id<Hash32>(3));
  EXPECT_TRUE(q->column_id<PersonId>(4));
  // A blob that is too long is refused, not cut: 32 bytes make no PersonId, though the 16 of
  // column 4 do.
  EXPECT_FALSE(q->column_id<PersonId>(2));
  EXPECT_EQ(q->column_id<Hash32>(6), h);
  EXPECT_TRUE(q->is_null(7));
  EXPECT_EQ(q->column_opt_text(0), std::nullopt);
  EXPECT_EQ(q->column_opt_text(5), std::optional<std::string>("text"));
  EXPECT_EQ(q->column_opt_i64(0), std::nullopt);
}

TEST(SqliteWrapper, CodesAndSmallFieldsFailOutOfRange) {
  auto c = memory();
  auto q = c.prepare("SELECT 0, 255, 256, -1, 4294967295, 4294967296");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->column_u8(0).value(), 0);
  EXPECT_EQ(q->column_u8(1).value(), 255);
  EXPECT_FALSE(q->column_u8(2));
  EXPECT_FALSE(q->column_u8(3));
  EXPECT_EQ(q->column_u32(4).value(), 4294967295u);
  // 4294967296 is 2^32, one past the largest 32-bit value. It must fail and not wrap to 0, just as
  // -1 must not wrap to 4294967295.
  EXPECT_FALSE(q->column_u32(5));
  EXPECT_FALSE(q->column_u32(3));
  const auto e = q->column_u8(2).error();
  EXPECT_EQ(sqlite_primary(e), sqlite_code::kMismatch);
  EXPECT_EQ(e.code(), "index_error");
}

TEST(SqliteWrapper, ErrorsCarrySqlitesCodeAndText) {
  auto c = memory();
  auto bad = c.prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(sqlite_primary(bad.error()), sqlite_code::kError);
  EXPECT_EQ(bad.error().message(), "index database: near \"SELEKT\": syntax error");

  ASSERT_TRUE(c.exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(c.exec("INSERT INTO t VALUES ('a')"));
  auto dup = c.exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup);
  // The extended code is kept; damage and retries are judged by the primary.
  EXPECT_EQ(dup.error().get_if<IndexError::Sqlite>()->code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  // The primary code is the low byte of the extended one: 1555 = 6 * 256 + 19.
  EXPECT_EQ(sqlite_primary(dup.error()), 19);
  EXPECT_FALSE(is_damage(dup.error()));
  EXPECT_TRUE(is_damage(sqlite_error(sqlite_code::kCorrupt)));
  EXPECT_TRUE(is_damage(sqlite_error(sqlite_code::kNotADb | (1 << 8))));

  // No row is a success that holds an empty optional, so callers can tell it from a failed query.
  EXPECT_EQ(c.query_i64("SELECT 1 WHERE 0").value(), std::nullopt);
  EXPECT_EQ(c.query_text("SELECT 'x'").value(), std::optional<std::string>("x"));
}

TEST(SqliteWrapper, InterruptStopsTheRunningStatementAndEveryLaterOne) {
  auto c = memory();
  auto handle = c.interrupt_handle();
  std::atomic<bool> started{false};
  std::thread stopper([&] {
    while (!started) std::this_thread::yield();
    handle->interrupt();
  });
  // The recursion has no end condition, so max(i) never gets a row to return and the step can end
  // only through an error such as the interrupt.
  auto q = c.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n");
  ASSERT_TRUE(q);
  // The flag is set before the step, so the interrupt may come before the statement starts or
  // while it runs. Both orders must give kInterrupt, which works because a request is kept.
  started = true;
  auto r = q->step();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(sqlite_primary(r.error()), sqlite_code::kInterrupt);
  // A request does not vanish when no statement was running.
  EXPECT_EQ(sqlite_primary(c.exec("SELECT 1").error()), sqlite_code::kInterrupt);
  EXPECT_TRUE(handle->requested());
  ASSERT_TRUE(c.close());
  handle->interrupt();  // after the close: does nothing
}

TEST(SqliteWrapper, PathsSqliteCannotTakeFailCleanly) {
  // The explicit length keeps the zero byte inside the string; a C string would end after "a" and
  // name another file.
  auto r = Connection::open(std::string("a\0b", 3), open_flags::kReadWrite | open_flags::kCreate);
  ASSERT_FALSE(r);
  EXPECT_EQ(sqlite_primary(r.error()), sqlite_code::kCantOpen);
}

// The connection's statements as SQLite counts them, idle ones included.
int statements(const Connection& c) {
  int n = 0;
  for (::sqlite3_stmt* st = ::sqlite3_next_stmt(c.raw(), nullptr); st != nullptr;
       st = ::sqlite3_next_stmt(c.raw(), st)) {
    ++n;
  }
  return n;
}

TEST(SqliteWrapper, AStatementPreparedAgainIsTheSameOneAsIfFresh) {
  auto c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3)"));
  const std::string_view sql = "SELECT v, ?1 FROM t WHERE v >= ?2 ORDER BY v";
  {
    auto q = c.prepare(sql);
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind_i64(1, 7));
    ASSERT_TRUE(q->bind_i64(2, 2));
    ASSERT_TRUE(q->step().value());  // left part-way
    EXPECT_EQ(q->column_i64(0), 2);
  }
  // The wrapper has ended, yet its statement still exists, idle, for the next prepare of the same
  // text.
  EXPECT_EQ(statements(c), 1);
  {
    // Nothing part-way, nothing bound: the values are NULL, as fresh.
    auto q = c.prepare(sql);
    ASSERT_TRUE(q);
    EXPECT_EQ(statements(c), 1);
    // The connection has one statement here, so the first that SQLite lists is the one just handed
    // out. Not busy means that its half-read result was reset.
    EXPECT_EQ(::sqlite3_stmt_busy(::sqlite3_next_stmt(c.raw(), nullptr)), 0);
    EXPECT_FALSE(q->step().value());  // v >= NULL holds for no row
    ASSERT_TRUE(q->reset());
    // Only ?2 is bound this time, so the NULL read from column 1 below shows that the earlier 7
    // for ?1 is gone.
    ASSERT_TRUE(q->bind_i64(2, 3));
    ASSERT_TRUE(q->step().value());
    EXPECT_TRUE(q->is_null(1));
    // The same text twice at once: the second is a statement of its own.
    auto r = c.prepare(sql);
    ASSERT_TRUE(r);
    EXPECT_EQ(statements(c), 2);
    ASSERT_TRUE(r->bind_i64(2, 1));
    ASSERT_TRUE(r->step().value());
    EXPECT_EQ(r->column_i64(0), 1);
    // Stepping the second statement has not moved the first, which is still on its own row.
    EXPECT_EQ(q->column_i64(0), 3);
  }
  // A write that changes the schema under a kept statement: SQLite
  // prepares it again when it next runs.
  ASSERT_TRUE(c.exec("ALTER TABLE t ADD COLUMN w DEFAULT 9"));
  auto q = c.prepare(sql);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->bind_i64(2, 3));
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->column_i64(0), 3);
}

TEST(SqliteWrapper, TheCacheKeepsABoundedNumberAndEndsWithItsConnection) {
  auto c = memory();
  // Each text differs and each statement ends before the next is prepared, so 20 more become idle
  // than the cache keeps. The count below shows that the surplus was finalized.
  for (std::size_t i = 0; i < StatementCache::kIdle + 20; ++i) {
    auto q = c.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->step().value());
  }
  EXPECT_EQ(statements(c), static_cast<int>(StatementCache::kIdle));
  // A statement held while its connection closes is finalized when it
  // ends (the sanitizer's leak check sees one left behind).
  auto held = c.prepare("SELECT 1");
  ASSERT_TRUE(held);
  ASSERT_TRUE(c.close());
}

}  // namespace
}  // namespace qor_library::index
