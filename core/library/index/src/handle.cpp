#include <utility>

#include "qor/library/index/index.hpp"
#include "upkeep_slot.hpp"

namespace qor_library::index {

Index::Index(std::filesystem::path path, Connection conn, std::uint64_t handle)
    : path_(std::move(path)),
      conn_(std::move(conn)),
      handle_(handle),
      upkeep_(std::make_unique<UpkeepSlot>()) {}

Index::Index(Index&& other) noexcept = default;

Index& Index::operator=(Index&& other) noexcept {
  if (this != &other) {
    if (upkeep_) finish_upkeep(true);
    path_ = std::move(other.path_);
    conn_ = std::move(other.conn_);
    handle_ = other.handle_;
    upkeep_ = std::move(other.upkeep_);
  }
  return *this;
}

Index::~Index() {
  // The check runs on a connection of its own, but it must not outlive the
  // handle that started it: closing the library never waits for a full
  // check of a large file.
  if (upkeep_) finish_upkeep(true);
}

Result<void> configure(Connection& conn) {
  // journal_mode answers with the mode in force; the answer is not needed.
  if (auto r = conn.query_text("PRAGMA journal_mode = WAL"); !r) return std::unexpected(r.error());
  if (auto r = conn.exec("PRAGMA journal_size_limit = 33554432;"); !r) return r;
  if (auto r = conn.exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF;"); !r) return r;
  // The version counters' triggers make every write of a photos or previews
  // row a statement of several writes, which SQLite backs with a statement
  // journal; a photo's insert touches more pages than that journal keeps in
  // memory, so with temporary files on disk each later statement of a long
  // transaction wrote its pages into a fresh file in /var/tmp. That journal
  // only ever undoes one statement of a transaction not yet committed, so
  // keeping it in memory costs no durability.
  if (auto r = conn.exec("PRAGMA temp_store = MEMORY;"); !r) return r;
  // A photo's rows go into a dozen B-trees, most of them keyed by hash, so
  // each batch of a first fill dirties pages all over the file: with
  // SQLite's 2 MiB cache the writer read most pages back from the file for
  // every insert, and a checkpoint every 4 MiB of log copied and flushed
  // the same pages again after nearly every batch (a 100,000-file fill took
  // 23 s; with these, 14). Only the write handle keeps this cache, and the
  // log is still cut back to 32 MiB after each checkpoint.
  if (auto r = conn.exec("PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 16384;"); !r)
    return r;
  return conn.set_busy_timeout(10'000);
}

Result<std::optional<std::string>> Index::meta(std::string_view key) {
  auto st = conn_.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, key); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

Result<std::int64_t> Index::meta_i64(std::string_view key) {
  auto v = meta(key);
  if (!v) return std::unexpected(v.error());
  return *v ? parse_meta_i64(**v) : 0;
}

Result<void> Index::set_meta(std::string_view key, std::string_view value) {
  auto st = conn_.prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, key); !b) return b;
  if (auto b = st->bind_text(2, value); !b) return b;
  return st->run();
}

Result<std::uint64_t> Index::catalogue_epoch() {
  auto v = meta("catalogue_epoch");
  if (!v) return std::unexpected(v.error());
  const auto epoch = *v ? parse_meta_u64(**v) : std::nullopt;
  if (!epoch) return std::unexpected(IndexError(IndexError::NotFound{"catalogue_epoch"}));
  return *epoch;
}

Result<RowsStamp> Index::rows_stamp() {
  auto rows = meta_i64("rows_version");
  if (!rows) return std::unexpected(rows.error());
  auto previews = meta_i64("previews_version");
  if (!previews) return std::unexpected(previews.error());
  auto clamp = [](std::int64_t v) {
    return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
  };
  return RowsStamp{handle_, clamp(*rows), clamp(*previews)};
}

}  // namespace qor_library::index
