// Opening the photo index of a large library: the write handle with a stored
// "ok" (no check), with "pending" (the integrity check runs at open), and a
// read handle with its warm-up. The sqlite3 tool's own quick_check on the
// same file runs in the same program as the reference.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor/index/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qor_index::index::Connection;
using qor_index::index::Index;
using qor_index::index::MetaInit;

constexpr int kPhotos = 200'000;
constexpr int kExtraFiles = 50'000;  // files without a photo row: 250,000 in all
constexpr std::int64_t kNow = 1'780'000'000'000;

// Ends the whole program, so a step that failed can't leave behind a time that looks valid.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "index_open_bench: %s failed\n", what);
    std::exit(1);
  }
}

// One library's index, built once for every benchmark of the run.
struct Library {
  // Must be declared before path, because members are initialised in this order and path is built
  // from it.
  qor_testkit::TempDir dir{"qor-index-bench"};
  fs::path path = dir.path() / "index.sqlite";

  Library() {
    auto opened = Index::open(path, MetaInit{"f", "d", "i", "bench"}, kNow);
    must(opened.has_value(), "open");
    auto& c = opened->first.conn();
    // One transaction for all rows, since a commit per row would make the filling far slower.
    // Photo i is captured at 1600000000000 + i * 600000 ms, one every ten minutes, and its files
    // row is derived from the photos row. The number in each name keeps the paths distinct. Hashes
    // are random, so their order in the indexes differs between runs.
    const std::string fill = fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO photos (hash, size, person, source_device, source, media, mime, original_name, capture_ms, capture_local,
  capture_offset_min, capture_source, lat_e7, lon_e7, width, height, received_ms, status)
SELECT randomblob(32), 1000000 + i * 37, zeroblob(16), zeroblob(32), 1, 1, 'image/jpeg', 'IMG_' || i || '.JPG',
  1600000000000 + i * 600000, strftime('%Y-%m-%dT%H:%M:%S.000', 1600000000 + i * 600, 'unixepoch'), 60, 1,
  480000000 + i, 110000000 + i, 4032, 3024, 1700000000000 + i, 1 FROM n;
INSERT INTO files (rel_path, area, size, mtime_ms, file_id, hash, state, scan_gen, first_seen_ms)
SELECT 'Anna/Phone/' || substr(capture_local, 1, 4) || '/' || substr(capture_local, 6, 2) || '/' || original_name,
  1, size, capture_ms, randomblob(16), hash, 1, 1, received_ms FROM photos;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
INSERT INTO files (rel_path, area, size, mtime_ms, file_id, hash, state, scan_gen, first_seen_ms)
SELECT 'Other/file-' || i || '.dat', 6, i, i, randomblob(16), randomblob(32), 1, 1, i FROM n;
INSERT INTO previews SELECT hash, 320, 25000, 1, received_ms FROM photos;
INSERT INTO previews SELECT hash, 1600, 300000, 2, received_ms FROM photos;
COMMIT;
)sql",
                                         kPhotos, kExtraFiles);
    must(c.exec(fill).has_value(), "fill");
    // Moves the write-ahead log into the main file and empties it, so the timed opens don't have
    // the filling's log to work through.
    must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
  }

  // Writes through a connection of its own that closes on return, before any timed open. The value
  // is put into the SQL as it is, so it must hold no quote character; the callers pass ok and
  // pending.
  void set_check(std::string_view value) {
    auto c = Connection::open(path, qor_index::index::open_flags::kReadWrite);
    must(c.has_value(), "meta connection");
    must(c->exec(fmt::format("INSERT OR REPLACE INTO meta VALUES ('quick_check', '{}')", value)).has_value(),
         "set quick_check");
  }
};

// Built at the first call. Each benchmark calls it before its loop, so filling the index isn't
// part of any measured time.
Library& library() {
  static Library lib;
  return lib;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The sqlite3 tool's quick_check of the same file, in milliseconds.
double sqlite3_quick_check_ms(const fs::path& path) {
  // Kept in a named string because argv only points into it; it must live until the child has been
  // started.
  const std::string db = path.string();
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()),
                             const_cast<char*>("PRAGMA quick_check"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool's answer is thrown away; success is judged by its exit status alone.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Taken before the spawn, so the figure includes starting the process and opening the file, not
  // just the check.
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  must(rc == 0, "starting sqlite3");
  int status = 0;
  waitpid(pid, &status, 0);
  must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "sqlite3 quick_check");
  return ms_since(t0);
}

// Runs the tool three times and keeps the quickest, which is the one least disturbed by other
// work. An open of 5 ms beside a best of 100 ms gives a ratio of 0.05. Called after the loop, so
// these runs aren't in the benchmark's time.
void report_against_sqlite3(benchmark::State& state, double our_ms_per_op) {
  double best = 1e300;
  for (int k = 0; k < 3; ++k) best = std::min(best, sqlite3_quick_check_ms(library().path));
  state.counters["ms"] = our_ms_per_op;
  state.counters["sqlite3_quick_check_ms"] = best;
  state.counters["ratio_to_sqlite3"] = our_ms_per_op / best;
}

// The stored result is set once, before the loop. The requirement that nothing was created proves
// that the filled index was opened and not a new, empty one.
void BM_OpenWithStoredOk(benchmark::State& state) {
  auto& lib = library();
  lib.set_check("ok");
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Index::open(lib.path, MetaInit{}, kNow);
    // Read while r is still alive, so closing the handle is not part of the ms counter, though it
    // is part of the benchmark's own time.
    total += ms_since(t0);
    must(r.has_value() && !r->second.created, "open with ok");
  }
  report_against_sqlite3(state, total / static_cast<double>(state.iterations()));
}

void BM_OpenWithPendingCheck(benchmark::State& state) {
  auto& lib = library();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Set again before every open, so that no iteration depends on what the previous open left in
    // that row; the write is kept out of the time by the pause.
    lib.set_check("pending");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Index::open(lib.path, MetaInit{}, kNow);
    total += ms_since(t0);
    must(r.has_value() && !r->second.created, "open with pending");
  }
  report_against_sqlite3(state, total / static_cast<double>(state.iterations()));
}

// Opening and warm-up are timed together, as a reader pays for both before its first quick query.
// The count must be 200,000: the extra files have no photo row and don't add to it.
void BM_ReaderOpenAndReadAhead(benchmark::State& state) {
  auto& lib = library();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Index::open_reader_timed(lib.path);
    must(r.has_value(), "reader");
    auto photos = r->first.read_ahead();
    total += ms_since(t0);
    must(photos.has_value() && *photos == kPhotos, "read_ahead");
  }
  report_against_sqlite3(state, total / static_cast<double>(state.iterations()));
}

// Shows the tool as a benchmark in its own right. Its work happens in a child process, so the wall
// time is the column to read, not the processor time.
void BM_Sqlite3ToolQuickCheck(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(sqlite3_quick_check_ms(lib.path));
}

BENCHMARK(BM_OpenWithStoredOk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWithPendingCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOpenAndReadAhead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3ToolQuickCheck)->Unit(benchmark::kMillisecond);

}  // namespace
