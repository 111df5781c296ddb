/*
 * Opens the index database at a path, or creates it, and hands back an Index together with a
 * report of what was done. An existing file goes through one attempt after another: connection,
 * settings, integrity check, version, upgrade, counters. A failure marked as damage moves the file
 * aside and leads on to the creation code, while another kind is retried after a pause until the
 * budget is spent. A new file is filled inside one transaction that sets the version along with
 * the tables. Named steps run through a helper that can make them fail with an SQLite code chosen
 * by the caller's seams.
 */
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/index/index.hpp"
#include "qor/text/utf8.hpp"
#include "schema.hpp"

namespace qor_library::index {

namespace {

namespace fs = std::filesystem;

// Why one attempt to open an existing file failed, and whether the file
// itself is at fault (then it is moved aside and rebuilt).
struct AttemptFailure {
  // Ends up either in the report, beside the path of the file moved aside, or in the error given
  // when the retries run out.
  std::string message;
  // True ends the retries at once, since trying again cannot mend the content; false costs one
  // retry.
  bool damaged = false;
};

// What a successful attempt hands to Index::open, which moves both parts into the Index. The
// handle is drawn at random in each attempt, not read from the file.
struct Opened {
  Connection conn;
  std::uint64_t handle = 0;
};

// Prefers the bare SQLite text, because step_failed already puts the step's word in front of it.
// Other kinds of error give their whole message.
std::string error_text(const IndexError& e) {
  if (const auto* s = e.get_if<IndexError::Sqlite>()) return s->text;
  return e.message();
}

// The error alone decides, through is_damage, whether the file is at fault; the word only labels
// the message.
AttemptFailure step_failed(std::string_view word, const IndexError& e) {
  return AttemptFailure{fmt::format("{}: {}", word, error_text(e)), is_damage(e)};
}

// For findings about the content that come with no SQLite error, such as a missing table or
// another version, so is_damage has nothing to judge.
AttemptFailure damaged(std::string message) { return AttemptFailure{std::move(message), true}; }

// Runs one step, or fails it with the SQLite code a test asks for.
template <class F>
auto step(const Seams& seams, std::string_view word, F&& f) -> decltype(f()) {
  // The fault is looked up before `f` runs, so a step made to fail has had no effect on the file.
  if (const int rc = seams.fault_at(word); rc != 0) return std::unexpected(sqlite_error(rc));
  return f();
}

// Capped at INT64_MAX, because a larger unsigned difference would turn negative in the cast.
std::int64_t millis_between(qor_clock::MonoTime later, qor_clock::MonoTime earlier) {
  const auto ms = later.millis_since(earlier);
  return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

// lstat does not follow a symbolic link, so a link whose target is gone still counts as present. A
// failure of the call for another reason reads as absent.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Appends to the last component, where operator/ would start a new one: "a/index.sqlite" with
// "-wal" gives "a/index.sqlite-wal".
fs::path path_with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

// The integrity part of an attempt: the stored verdict, the damage marker,
// or a check run now. Gives the check's text ("ok" when sound).
std::expected<std::string, AttemptFailure> check_file(const fs::path& path, Connection& conn,
                                                      const Seams& seams) {
  // A failed read leaves this empty just as a missing row does, so a file without a readable
  // `meta` table is checked now instead of being refused here.
  std::optional<std::string> stored;
  if (auto r = conn.query_text("SELECT value FROM meta WHERE key = 'quick_check'"); r) stored = *r;
  // Looked at before the stored verdict, so that an "ok" recorded earlier cannot hide damage noted
  // since.
  if (present(damage_marker(path))) return std::string("an earlier check failed");
  if (stored == "ok") return std::string("ok");
  auto result = step(seams, "quick_check", [&] { return conn.query_text("PRAGMA quick_check"); });
  if (!result) return std::unexpected(step_failed("quick_check", result.error()));
  // An answer without a value becomes an empty text, which is not "ok" and so counts as damage in
  // attempt.
  std::string text = result->value_or("");
  if (text == "ok") {
    // A failure to record the verdict only means the next open checks again.
    (void)conn.exec(
        "INSERT INTO meta (key, value) VALUES ('quick_check', 'ok') "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  }
  return text;
}

// Brings a version-1 file up to the current form. Every statement is
// idempotent and commits by itself, so this runs on every open.
std::expected<void, AttemptFailure> upgrade(Connection& conn, const Seams& seams) {
  // A file that says it is version 1 but lacks one of its tables (a hand
  // edit, a foreign file) would fail every open the same way; the index is
  // derived data, so such a file is set aside and rebuilt like any damage.
  const auto has_table = [&](std::string_view table) -> std::expected<bool, AttemptFailure> {
    // The name is written into the statement as text, not bound; both callers take it from the
    // schema's constants.
    auto found = step(seams, "tables", [&] {
      return conn.query_i64(fmt::format(
          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'", table));
    });
    if (!found) return std::unexpected(step_failed("tables", found.error()));
    return found->value_or(0) != 0;
  };
  // All required tables are looked up before the first change, so a file that lacks one is not
  // altered here before it is set aside.
  for (std::string_view table : schema::kTables) {
    auto found = has_table(table);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(damaged(fmt::format("table {} is missing", table)));
  }
  auto epoch = step(seams, "meta", [&] {
    return conn.query_text("SELECT value FROM meta WHERE key = 'catalogue_epoch'");
  });
  if (!epoch) return std::unexpected(step_failed("meta", epoch.error()));
  // The read worked but found no row. That is damage outright, while a failed read above is judged
  // by its error code.
  if (!*epoch) return std::unexpected(damaged("no catalogue_epoch"));

  // ADD COLUMN has no "if not exists" form in SQLite, so the column is looked up first; otherwise
  // the second open would fail on a duplicate column.
  auto has_column = step(seams, "photos columns", [&] {
    return conn.query_i64(
        "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'gps_corrected'");
  });
  if (!has_column) return std::unexpected(step_failed("photos columns", has_column.error()));
  if (has_column->value_or(0) == 0) {
    constexpr std::string_view kWord = "photos column gps_corrected";
    auto r = step(seams, kWord, [&] {
      // SQLite accepts a NOT NULL column on an existing table only with a default that is not
      // NULL. Rows already stored read as 0, which photo_row turns into false.
      return conn.exec("ALTER TABLE photos ADD COLUMN gps_corrected INTEGER NOT NULL DEFAULT 0");
    });
    if (!r) return std::unexpected(step_failed(kWord, r.error()));
  }
  for (const auto& s : schema::kUpgradeIndexes) {
    auto found = has_table(s.table);
    if (!found) return std::unexpected(std::move(found.error()));
    // Only the tables in kTables are required. An index on another table that is absent is passed
    // over, not reported.
    if (!*found) continue;
    auto r = step(seams, s.word, [&] { return conn.exec(s.sql); });
    if (!r) return std::unexpected(step_failed(s.word, r.error()));
  }
  return {};
}

// The connection is local, so an early return destroys it before Index::open tries again or
// renames the file.
std::expected<Opened, AttemptFailure> attempt(const fs::path& path, const OpenOptions& o) {
  // Dereferenced without a test, so the options must carry a clock.
  const auto& clock = *o.clock;
  const auto t0 = clock.monotonic();
  auto conn = step(o.seams, "open", [&] { return Connection::open(path, kWriteFlags); });
  if (!conn) return std::unexpected(step_failed("open", conn.error()));
  const auto t1 = clock.monotonic();
  if (auto r = step(o.seams, "settings", [&] { return configure(*conn); }); !r) {
    return std::unexpected(step_failed("settings", r.error()));
  }
  const auto t2 = clock.monotonic();

  auto check = check_file(path, *conn, o.seams);
  if (!check) return std::unexpected(std::move(check.error()));
  const auto t3 = clock.monotonic();
  const auto sizes = index_file_sizes(path);
  qor_applog::info(kTarget, "index open: where the time went",
                   {qor_applog::num("file_open_ms", millis_between(t1, t0)),
                    qor_applog::num("settings_ms", millis_between(t2, t1)),
                    qor_applog::num("quick_check_ms", millis_between(t3, t2)),
                    qor_applog::num("db_bytes", sizes.db), qor_applog::num("wal_bytes", sizes.wal),
                    qor_applog::num("shm_bytes", sizes.shm)});
  // Tested only after the log entry, so the time spent on a check that found damage is logged as
  // well.
  if (*check != "ok") return std::unexpected(damaged("quick_check: " + *check));

  const auto t4 = clock.monotonic();
  auto version =
      step(o.seams, "user_version", [&] { return conn->query_i64("PRAGMA user_version"); });
  if (!version) return std::unexpected(step_failed("user_version", version.error()));
  // An empty database can pass the integrity check and is caught by its version, which SQLite
  // gives as 0. Only an exact match goes on: a file of another version is replaced, not converted.
  const std::int64_t v = version->value_or(0);
  if (v > kSchemaVersion)
    return std::unexpected(damaged(fmt::format("schema version {} is newer", v)));
  if (v < kSchemaVersion)
    return std::unexpected(damaged(fmt::format("schema version {} has no migration", v)));

  if (auto r = upgrade(*conn, o.seams); !r) return std::unexpected(std::move(r.error()));
  auto handle = random_u64();
  // Failing to draw a random number says nothing about the file, so this leads to a retry and not
  // to a rebuild.
  if (!handle) return std::unexpected(AttemptFailure{handle.error().message(), false});
  const auto t5 = clock.monotonic();
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up before the first
  // counter statement has run.
  auto counters = step(o.seams, "version counters", [&] {
    return conn->exec("BEGIN IMMEDIATE;\n" + schema::version_counters() + "COMMIT;");
  });
  if (!counters) return std::unexpected(step_failed("version counters", counters.error()));
  const auto t6 = clock.monotonic();
  qor_applog::info(kTarget, "index open: the steps after the file check",
                   {qor_applog::num("schema_and_indexes_ms", millis_between(t5, t4)),
                    qor_applog::num("version_counters_ms", millis_between(t6, t5))});
  return Opened{std::move(*conn), *handle};
}

// Moves a damaged file aside as "<name>.bad-<now>", keeping only that one
// such file, and removes what belonged to it. Gives the new path.
Result<fs::path> move_aside(const fs::path& path, std::int64_t now_ms) {
  fs::path folder = path.parent_path();
  // A bare file name has an empty parent path, which a directory iterator cannot open.
  if (folder.empty()) folder = ".";
  // The entries in the loop below are converted in the same way before the comparison, so a name
  // with invalid bytes still matches its own earlier copies.
  std::string name = qor_text::to_valid_utf8(path.filename().native());
  if (name.empty()) name = "index.sqlite";
  const std::string prefix = name + ".bad-";
  const fs::path moved = folder / (prefix + std::to_string(now_ms));

  std::error_code ec;
  // Comes before the deletions: if the rename fails, the older copies and the companion files are
  // still there. Source and target share a folder, so nothing has to be copied.
  fs::rename(path, moved, ec);
  if (ec) return std::unexpected(IndexError::io("rename", path, ec));

  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    // The file just moved carries the prefix too and would be deleted along with the older ones.
    if (entry == moved) continue;
    if (qor_text::to_valid_utf8(entry.filename().native()).starts_with(prefix)) {
      // Failures to clean up are ignored, as the move itself has already succeeded.
      std::error_code ignored;
      fs::remove(entry, ignored);
    }
  }
  // SQLite would take a leftover "-wal" file as belonging to the new database of the same name,
  // and a leftover marker would condemn the rebuilt file at its next open.
  for (const fs::path& p :
       {path_with_suffix(path, "-wal"), path_with_suffix(path, "-shm"), damage_marker(path)}) {
    std::error_code ignored;
    fs::remove(p, ignored);
  }
  return moved;
}

// The caller must have begun a transaction. Success ends it with the commit; after an error the
// rollback is left to the caller.
Result<void> fill_new_file(Connection& conn, const MetaInit& init, std::int64_t now_ms,
                           std::uint64_t epoch, const Seams& seams) {
  if (auto r = conn.exec(schema::kCreate); !r) return r;
  auto insert = conn.prepare("INSERT INTO meta (key, value) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(insert.error());
  // The catalogue_epoch row is not optional: upgrade treats a file without it as damaged.
  const std::pair<std::string_view, std::string> rows[] = {
      {"family", init.family},
      {"device", init.device},
      {"folder_instance", init.folder_instance},
      {"created_ms", std::to_string(now_ms)},
      {"engine_version", init.engine_version},
      {"last_full_scan_ms", "0"},
      {"scan_generation", "0"},
      {"catalogue_epoch", std::to_string(epoch)},
      {"rebuild_unfinished", "1"},
  };
  for (const auto& [key, value] : rows) {
    if (auto r = insert->bind_text(1, key); !r) return r;
    if (auto r = insert->bind_text(2, value); !r) return r;
    if (auto r = insert->run(); !r) return r;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // round depends on this.
    if (auto r = insert->reset(); !r) return r;
  }
  if (auto r = conn.exec(schema::version_counters()); !r) return r;
  // The version lives in the database header and is part of the transaction, so it reaches the
  // file only together with the tables.
  if (auto r = conn.exec(fmt::format("PRAGMA user_version = {};", kSchemaVersion)); !r) return r;
  // A fault here leaves everything written but uncommitted, which lets a test reach the caller's
  // rollback.
  if (const int rc = seams.fault_at("create commit"); rc != 0)
    return std::unexpected(sqlite_error(rc));
  return conn.exec("COMMIT");
}

}  // namespace

// `now_ms` serves both as the suffix of a file moved aside and as created_ms of the file that
// replaces it.
Result<std::pair<Index, OpenReport>> Index::open(const fs::path& given, const MetaInit& init,
                                                 std::int64_t now_ms, const OpenOptions& options) {
  // SQLite's URI flag reads a name beginning with "file:" as a URI; an
  // absolute path never does.
  std::error_code ec;
  const fs::path path = fs::absolute(given, ec);
  if (ec) return std::unexpected(IndexError::io("open", given, ec));

  OpenReport report;
  struct stat st {};
  // Follows a symbolic link, unlike present, so a link to a missing file goes straight to the
  // creation code.
  if (::stat(path.c_str(), &st) == 0) {
    // The budget counts the retries after the first attempt: a kRetries of 2 would give three
    // attempts, with budgets 2, 1 and 0.
    for (int budget = kRetries;; --budget) {
      auto a = attempt(path, options);
      if (a)
        return std::pair<Index, OpenReport>(Index(path, std::move(a->conn), a->handle),
                                            std::move(report));
      if (a.error().damaged) {
        auto moved = move_aside(path, now_ms);
        if (!moved) return std::unexpected(moved.error());
        // Filled only once the move has succeeded. The break leads to the creation code, so a
        // returned report with this entry also has `created` set.
        report.moved_aside.emplace(std::move(*moved), std::move(a.error().message));
        break;
      }
      // The file stays where it is, since no attempt found its content at fault.
      if (budget == 0) {
        return std::unexpected(IndexError(IndexError::Invalid{
            "the index could not be opened and is not damaged: " + a.error().message}));
      }
      // A function in the options takes the place of the real wait, so retries can run without
      // delay.
      if (options.sleep) {
        options.sleep(kRetryPause);
      } else {
        std::this_thread::sleep_for(kRetryPause);
      }
    }
  }

  // A new file, the first one or the rebuilt one.
  const fs::path parent = path.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(IndexError::io("create folder", parent, ec));
  auto conn = Connection::open(path, kWriteFlags);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = configure(*conn); !r) return std::unexpected(r.error());
  // Stored in the file, so a rebuilt index can be told from the one it replaces. The handle
  // further down is drawn for each open instead.
  auto epoch = random_u64();
  if (!epoch) return std::unexpected(epoch.error());
  if (auto r = conn->exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  if (auto r = fill_new_file(*conn, init, now_ms, *epoch, options.seams); !r) {
    // The file stays, uncommitted (user_version 0): the next open sets it
    // aside as having no migration.
    (void)conn->exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  // The file is already committed here; if this fails, the next open finds it as an existing file.
  auto handle = random_u64();
  if (!handle) return std::unexpected(handle.error());
  report.created = true;
  return std::pair<Index, OpenReport>(Index(path, std::move(*conn), *handle), std::move(report));
}

}  // namespace qor_library::index
