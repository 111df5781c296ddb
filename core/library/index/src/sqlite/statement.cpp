/*
 * Runs prepared SQLite statements: values are bound, step moves from row to row, and the column
 * readers look at the current row. A Statement is the sole owner of its handle; on destruction or
 * overwriting, the handle goes back to the StatementCache it came with, or is finalized if there
 * is none. The cache lends a handle out again for the same SQL text until it is closed. Parameters
 * count from 1, columns from 0.
 */
#include <sqlite3.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qor/library/index/sqlite.hpp"

namespace qor_library::index {

namespace {

IndexError out_of_range(int col, std::int64_t v, std::string_view kind) {
  return IndexError(IndexError::Sqlite{
      SQLITE_MISMATCH, fmt::format("column {} holds {}, which is not a valid {}", col, v, kind)});
}

IndexError statement_error(::sqlite3* db, int rc) {
  const int ext = ::sqlite3_extended_errcode(db);
  if (primary_code(ext) != primary_code(rc)) return sqlite_error(rc);
  return IndexError(IndexError::Sqlite{ext, ::sqlite3_errmsg(db)});
}

}  // namespace

Statement::~Statement() { release(); }

// Clearing stmt_ first makes a second call, or one on a moved-from object, do nothing. The cache
// is held by shared pointer, so it still exists here even if the Connection has gone.
void Statement::release() {
  ::sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (stmt == nullptr) return;
  if (home_) {
    home_->give_back(stmt);
  } else {
    ::sqlite3_finalize(stmt);
  }
  home_.reset();
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      interrupt_(std::exchange(other.interrupt_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    interrupt_ = std::exchange(other.interrupt_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

StatementCache::~StatementCache() { close(); }

::sqlite3_stmt* StatementCache::take(std::string_view sql) {
  std::lock_guard lock(mu_);
  // Newest first, and the match is on the exact text: one more space makes a different statement.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    const char* text = ::sqlite3_sql(*it);
    if (text != nullptr && std::string_view(text) == sql) {
      ::sqlite3_stmt* found = *it;
      // A reverse iterator's base is one past its element, hence the step forward first. Taking
      // the handle off the list keeps two live Statements with equal SQL from sharing one cursor.
      idle_.erase(std::next(it).base());
      return found;
    }
  }
  return nullptr;
}

void StatementCache::give_back(::sqlite3_stmt* stmt) {
  // A statement is handed out as freshly prepared: not part-way, and with
  // no value left bound from its last use.
  (void)::sqlite3_reset(stmt);
  (void)::sqlite3_clear_bindings(stmt);
  ::sqlite3_stmt* dropped = nullptr;
  {
    std::lock_guard lock(mu_);
    // An EXPLAIN runs no transaction, so it is never checked against a
    // changed schema or new statistics: kept, it would tell an old plan.
    if (closed_ || ::sqlite3_stmt_isexplain(stmt) != 0) {
      dropped = stmt;
    } else {
      // The list runs from oldest to newest, so a full cache gives up the statement that came back
      // longest ago. It is finalized only after the lock is let go.
      if (idle_.size() >= kIdle) {
        dropped = idle_.front();
        idle_.erase(idle_.begin());
      }
      idle_.push_back(stmt);
    }
  }
  ::sqlite3_finalize(dropped);
}

void StatementCache::close() {
  std::vector<::sqlite3_stmt*> idle;
  {
    std::lock_guard lock(mu_);
    // Statements still in use are not on the list; give_back sees this flag and finalizes them
    // when they return.
    closed_ = true;
    idle.swap(idle_);
  }
  for (::sqlite3_stmt* st : idle) ::sqlite3_finalize(st);
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(statement_error(db_, rc));
  return {};
}

Result<void> Statement::bind_null(int i) { return check_bind(::sqlite3_bind_null(stmt_, i)); }

Result<void> Statement::bind_i64(int i, std::int64_t v) {
  return check_bind(::sqlite3_bind_int64(stmt_, i, v));
}

// SQLite integers are signed, so a value above INT64_MAX is held there: 2^64 - 1 is bound as 2^63
// - 1, not as -1.
Result<void> Statement::bind_u64(int i, std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return bind_i64(i, static_cast<std::int64_t>(v > kMax ? kMax : v));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go as soon as the call
// returns.
Result<void> Statement::bind_text(int i, std::string_view v) {
  return check_bind(
      ::sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int i, std::span<const std::uint8_t> v) {
  // An empty span still binds an empty BLOB, not NULL.
  static constexpr std::uint8_t kEmpty = 0;
  return check_bind(
      ::sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  // A request that came while no statement ran would be lost to SQLite.
  if (interrupt_ != nullptr && interrupt_->requested())
    return std::unexpected(sqlite_error(SQLITE_INTERRUPT));
  const int rc = ::sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(statement_error(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// sqlite3_reset returns the error of the step before it, so a failed step is reported again here.
// Bound values stay.
Result<void> Statement::reset() {
  const int rc = ::sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(statement_error(db_, rc));
  return {};
}

bool Statement::is_null(int col) const { return ::sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::column_i64(int col) const { return ::sqlite3_column_int64(stmt_, col); }

std::uint64_t Statement::column_u64(int col) const {
  const std::int64_t v = column_i64(col);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> Statement::column_opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_i64(col);
}

// NULL reads as 0 through column_i64 and so passes; 255 passes and 256 is an SQLITE_MISMATCH
// error.
Result<std::uint8_t> Statement::column_u8(int col) const {
  const std::int64_t v = column_i64(col);
  if (v < 0 || v > 0xff) return std::unexpected(out_of_range(col, v, "8-bit code"));
  return static_cast<std::uint8_t>(v);
}

Result<std::uint32_t> Statement::column_u32(int col) const {
  const std::int64_t v = column_i64(col);
  if (v < 0 || v > 0xffffffffLL)
    return std::unexpected(out_of_range(col, v, "32-bit unsigned value"));
  return static_cast<std::uint32_t>(v);
}

std::string Statement::column_text(int col) const {
  const auto* p = ::sqlite3_column_text(stmt_, col);
  // Asked for after the text, because sqlite3_column_text may convert the value to UTF-8 and so
  // change its byte count.
  const int n = ::sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

// The span points into SQLite's memory and ends with the next step, reset or release of this
// statement. NULL and an empty BLOB both give an empty span.
std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(::sqlite3_column_blob(stmt_, col));
  const int n = ::sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(n)};
}

}  // namespace qor_library::index
