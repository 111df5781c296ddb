#include <sqlite3.h>

#include <limits>
#include <string>
#include <utility>

#include "qor/library/index/sqlite.hpp"

namespace qor_library::index {

namespace {

// SQLite asks this every few hundred virtual-machine steps; a request made
// while no statement ran (which sqlite3_interrupt alone would drop) still
// stops the next statement.
int stop_when_requested(void* arg) {
  return static_cast<const InterruptHandle*>(arg)->requested() ? 1 : 0;
}

constexpr int kProgressSteps = 1000;

// qor_sum_sat(x): the sum of the values, 0 without any, held at the ends
// of the 64-bit range instead of failing as SUM does on overflow. Sizes are
// stored at most INT64_MAX each, so two of them must not break a total.
struct SaturatingSum {
  std::int64_t total = 0;
};

std::int64_t saturated(double v) {
  constexpr double kTop = 9223372036854775807.0;
  if (v >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kTop) return std::numeric_limits<std::int64_t>::min();
  if (v != v) return 0;
  return static_cast<std::int64_t>(v);
}

void sum_sat_step(::sqlite3_context* ctx, int, ::sqlite3_value** argv) {
  auto* acc = static_cast<SaturatingSum*>(::sqlite3_aggregate_context(ctx, sizeof(SaturatingSum)));
  if (acc == nullptr) {
    ::sqlite3_result_error_nomem(ctx);
    return;
  }
  std::int64_t v = 0;
  switch (::sqlite3_value_numeric_type(argv[0])) {
    case SQLITE_INTEGER: v = ::sqlite3_value_int64(argv[0]); break;
    case SQLITE_FLOAT: v = saturated(::sqlite3_value_double(argv[0])); break;
    default: return;
  }
  std::int64_t out = 0;
  if (__builtin_add_overflow(acc->total, v, &out)) {
    out =
        v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  acc->total = out;
}

void sum_sat_final(::sqlite3_context* ctx) {
  auto* acc = static_cast<SaturatingSum*>(::sqlite3_aggregate_context(ctx, 0));
  ::sqlite3_result_int64(ctx, acc == nullptr ? 0 : acc->total);
}

}  // namespace

void InterruptHandle::interrupt() {
  requested_ = true;
  std::lock_guard lock(mu_);
  if (db_ != nullptr) ::sqlite3_interrupt(db_);
}

bool InterruptHandle::requested() const { return requested_.load(std::memory_order_relaxed); }

namespace {
IndexError interrupted() { return sqlite_error(SQLITE_INTERRUPT); }
}  // namespace

Connection::Connection(::sqlite3* db)
    : db_(db),
      interrupt_(std::make_shared<InterruptHandle>()),
      cache_(std::make_shared<StatementCache>()) {
  interrupt_->db_ = db;
  ::sqlite3_extended_result_codes(db, 1);
  ::sqlite3_progress_handler(db, kProgressSteps, stop_when_requested, interrupt_.get());
  ::sqlite3_create_function_v2(db, "qor_sum_sat", 1,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               nullptr, sum_sat_step, sum_sat_final, nullptr);
}

Connection::~Connection() { (void)close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      interrupt_(std::move(other.interrupt_)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    interrupt_ = std::move(other.interrupt_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return std::unexpected(sqlite_error(SQLITE_CANTOPEN));
  ::sqlite3* db = nullptr;
  const int rc = ::sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a connection even on failure, to carry the message.
    IndexError e =
        db ? IndexError(IndexError::Sqlite{::sqlite3_extended_errcode(db), ::sqlite3_errmsg(db)})
           : sqlite_error(rc);
    ::sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  return Connection(db);
}

IndexError Connection::last_error(int rc) const {
  if (db_ == nullptr) return sqlite_error(rc);
  const int ext = ::sqlite3_extended_errcode(db_);
  // The connection's message belongs to its last failure; when that is not
  // this one (for example an error code made up by a caller), use the
  // standard text of the code.
  if (primary_code(ext) != primary_code(rc)) return sqlite_error(rc);
  return IndexError(IndexError::Sqlite{ext, ::sqlite3_errmsg(db_)});
}

Result<void> Connection::set_busy_timeout(int ms) {
  const int rc = ::sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Connection::exec(std::string_view sql) {
  if (interrupt_->requested()) return std::unexpected(interrupted());
  const std::string text(sql);
  char* err = nullptr;
  const int rc = ::sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    IndexError e =
        err ? IndexError(IndexError::Sqlite{::sqlite3_extended_errcode(db_), err}) : last_error(rc);
    ::sqlite3_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (interrupt_->requested()) return std::unexpected(interrupted());
  if (::sqlite3_stmt* cached = cache_ ? cache_->take(sql) : nullptr)
    return Statement(db_, cached, interrupt_.get(), cache_);
  ::sqlite3_stmt* stmt = nullptr;
  const int rc =
      ::sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    ::sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  if (stmt == nullptr)
    return std::unexpected(IndexError(IndexError::Sqlite{SQLITE_MISUSE, "empty statement"}));
  return Statement(db_, stmt, interrupt_.get(), cache_);
}

Result<std::optional<std::int64_t>> Connection::query_i64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st->column_i64(0));
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

bool Connection::rollback() {
  if (db_ == nullptr) return true;
  if (::sqlite3_get_autocommit(db_) != 0) return true;
  // An interrupt (ours or SQLite's own, which lasts while any statement
  // is still part-way) must not stop the roll-back itself.
  ::sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  for (::sqlite3_stmt* st = ::sqlite3_next_stmt(db_, nullptr); st != nullptr;
       st = ::sqlite3_next_stmt(db_, st)) {
    if (::sqlite3_stmt_busy(st) != 0) (void)::sqlite3_reset(st);
  }
  (void)::sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  ::sqlite3_progress_handler(db_, kProgressSteps, stop_when_requested, interrupt_.get());
  return ::sqlite3_get_autocommit(db_) != 0;
}

bool Connection::in_transaction() const {
  return db_ != nullptr && ::sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const { return ::sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return ::sqlite3_last_insert_rowid(db_); }

Result<void> Connection::close() {
  if (db_ == nullptr) return {};
  {
    std::lock_guard lock(interrupt_->mu_);
    interrupt_->db_ = nullptr;
  }
  ::sqlite3* db = std::exchange(db_, nullptr);
  cache_->close();
  // close_v2 frees the connection once its last statement is finalized, so
  // the handle never leaks even when SQLite reports a problem here.
  const int rc = ::sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(rc));
  return {};
}

}  // namespace qor_library::index
