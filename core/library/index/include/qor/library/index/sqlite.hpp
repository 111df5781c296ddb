#pragma once
// A thin RAII wrapper over SQLite's C interface for the photo index. Every
// failure comes back as `IndexError::Sqlite` with SQLite's (extended) result
// code and its text, and the bind/column helpers apply the index's value
// rules in one place for all row code:
// - hashes and ids are BLOBs of exactly their length; any other length
//   reads as no value;
// - unsigned 64-bit values are written saturated at INT64_MAX and negative
//   stored values read back as 0;
// - 8-bit codes and 32-bit unsigned fields fail the read when the stored
//   number does not fit.
// Statements are prepared on each call; there is no statement cache.
// SQLite's own header stays in the .cpp files.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/files/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qor_library::index {

using qor_files::error::IndexError;

template <class T>
using Result = std::expected<T, IndexError>;

// SQLite's primary result codes that callers classify failures by.
namespace sqlite_code {
inline constexpr int kError = 1;
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kNoMem = 7;
inline constexpr int kReadOnly = 8;
inline constexpr int kInterrupt = 9;
inline constexpr int kIoErr = 10;
inline constexpr int kCorrupt = 11;
inline constexpr int kFull = 13;
inline constexpr int kCantOpen = 14;
inline constexpr int kMismatch = 20;
inline constexpr int kNotADb = 26;
}  // namespace sqlite_code

// The primary code (low byte) of an extended result code.
constexpr int primary_code(int code) { return code & 0xff; }

// An `IndexError::Sqlite` for a bare result code, with SQLite's standard
// text for it (used where no connection holds a more specific message).
IndexError sqlite_error(int code);
// The primary SQLite code of an error; 0 when it is not an SQLite failure.
int sqlite_primary(const IndexError& e);
// Whether the error says that the file is damaged: SQLite's "database disk
// image is malformed" or "file is not a database".
bool is_damage(const IndexError& e);

// SQLite open flags (their values are SQLite's own, so they combine and
// compare as the numbers SQLite documents).
namespace open_flags {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kNoMutex = 0x00008000;
}  // namespace open_flags

// Lets another thread stop the statements of one connection. Once
// interrupted, the statement running then and every statement started later
// on that connection fails with SQLite's interrupt error, so a request that
// arrives between two statements is not lost. The handle stays safe to use
// after its connection has closed (it then does nothing).
class InterruptHandle {
 public:
  void interrupt();
  bool requested() const;

 private:
  friend class Connection;
  std::mutex mu_;  // guards db_ against the connection closing
  ::sqlite3* db_ = nullptr;
  std::atomic<bool> requested_{false};
};

class Statement;
class StatementCache;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` with `flags` (see `open_flags`). A path SQLite cannot take
  // (it holds a NUL byte) fails as SQLite's "unable to open" error.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  bool is_open() const { return db_ != nullptr; }

  Result<void> set_busy_timeout(int ms);
  // Runs one or more statements separated by ";", with no result rows read.
  Result<void> exec(std::string_view sql);
  // A statement of exactly this text that ran before on this connection is
  // taken from its cache, reset and with every parameter NULL, as a freshly
  // prepared one is: the index runs the same few statements for each file,
  // and preparing them anew cost a third of a store.
  Result<Statement> prepare(std::string_view sql);
  // The first column of the first row of a one-value query; none when the
  // query gives no row.
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql);
  Result<std::optional<std::string>> query_text(std::string_view sql);

  // Ends the open transaction, if any, for real: a pending interrupt is
  // not let refuse it, and statements left part-way are reset first so
  // that none holds it open. True when the connection is out of any
  // transaction afterwards; a connection that is not must not be used again.
  bool rollback();
  // Whether a transaction is open.
  bool in_transaction() const;

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  std::shared_ptr<InterruptHandle> interrupt_handle() const { return interrupt_; }
  // For tests that make SQLite itself misbehave.
  ::sqlite3* raw() const { return db_; }

  // Closes the connection; its statements must be gone. The connection is
  // closed even when SQLite reports an error.
  Result<void> close();

  // The error of the last failed call on this connection, for `rc`.
  IndexError last_error(int rc) const;

 private:
  explicit Connection(::sqlite3* db);
  ::sqlite3* db_ = nullptr;
  std::shared_ptr<InterruptHandle> interrupt_;
  // Shared with the statements, which go back into it when they end; once
  // the connection closes, they are finalized instead.
  std::shared_ptr<StatementCache> cache_;
};

// A prepared statement. Parameters are numbered from 1 and columns from 0,
// as in SQL and SQLite.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Result<void> bind_null(int i);
  Result<void> bind_i64(int i, std::int64_t v);
  // Saturated at INT64_MAX.
  Result<void> bind_u64(int i, std::uint64_t v);
  Result<void> bind_text(int i, std::string_view v);
  Result<void> bind_blob(int i, std::span<const std::uint8_t> v);
  // A hash or id: anything with a `bytes` array.
  template <class Id>
  Result<void> bind_id(int i, const Id& id) {
    return bind_blob(i, std::span<const std::uint8_t>(id.bytes));
  }
  template <class Id>
  Result<void> bind_id(int i, const std::optional<Id>& id) {
    return id ? bind_id(i, *id) : bind_null(i);
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that give no rows.
  Result<void> run();
  // Makes the statement ready to run again; bindings stay.
  Result<void> reset();

  bool is_null(int col) const;
  std::int64_t column_i64(int col) const;
  // Negative stored values read as 0.
  std::uint64_t column_u64(int col) const;
  std::optional<std::int64_t> column_opt_i64(int col) const;
  // Fail with `IndexError::Sqlite` (SQLite's "datatype mismatch") when the
  // stored number does not fit.
  Result<std::uint8_t> column_u8(int col) const;
  Result<std::uint32_t> column_u32(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::span<const std::uint8_t> column_blob(int col) const;
  // A BLOB of exactly N bytes; none for NULL or any other length.
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> column_fixed(int col) const {
    const auto b = column_blob(col);
    if (is_null(col) || b.size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t k = 0; k < N; ++k) out[k] = b[k];
    return out;
  }
  // A hash or id type with a `bytes` array and a `size` constant.
  template <class Id>
  std::optional<Id> column_id(int col) const {
    auto bytes = column_fixed<std::tuple_size_v<decltype(Id{}.bytes)>>(col);
    if (!bytes) return std::nullopt;
    Id id{};
    id.bytes = *bytes;
    return id;
  }

 private:
  friend class Connection;
  Statement(::sqlite3* db, ::sqlite3_stmt* stmt, const InterruptHandle* interrupt,
            std::shared_ptr<StatementCache> home)
      : db_(db), interrupt_(interrupt), stmt_(stmt), home_(std::move(home)) {}
  Result<void> check_bind(int rc);
  // Back into the cache it came from, or finalized.
  void release();
  ::sqlite3* db_ = nullptr;
  const InterruptHandle* interrupt_ = nullptr;
  ::sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> home_;
};

// The idle prepared statements of one connection, the most recently used
// last; a bounded number, so that statements whose text is built for one
// use do not pile up.
class StatementCache {
 public:
  static constexpr std::size_t kIdle = 48;
  ~StatementCache();
  // An idle statement of this text, taken out; none when there is none.
  ::sqlite3_stmt* take(std::string_view sql);
  // A statement at its end: kept (reset, parameters cleared) unless the
  // connection closed; the oldest idle one is finalized when full.
  void give_back(::sqlite3_stmt* stmt);
  // Finalizes every idle statement; later ones are finalized as they come.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<::sqlite3_stmt*> idle_;
};

}  // namespace qor_library::index
