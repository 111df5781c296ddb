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

#include "bench_library.hpp"
#include "qor/library/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"

// POSIX leaves it to the program to declare this. It is passed on so that the sqlite3 process gets
// the same environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qor_library::index::Connection;
using qor_library::index::Index;
using qor_library::index::MetaInit;

using qor_library::index::bench::kPhotos;
constexpr std::int64_t kNow = 1'780'000'000'000;

// Ends the whole run with status 1, because a time measured after a failed step would mean
// nothing.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "index_open_bench: %s failed\n", what);
    std::exit(1);
  }
}

// One library's index, built once for every benchmark of the run.
struct Library {
  qor_testkit::TempDir dir{"qor-index-bench"};
  fs::path path = dir.path() / "index.sqlite";

  Library() {
    auto opened = Index::open(path, MetaInit{"f", "d", "i", "bench"}, kNow);
    must(opened.has_value(), "open");
    auto& c = opened->first.conn();
    const std::string fill = qor_library::index::bench::library_fill_sql();
    must(c.exec(fill).has_value(), "fill");
    // Moves the pages from the write-ahead log into the main file and cuts the log to zero length,
    // so that the timed opens do not start with the whole fill still in the log.
    must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
  }

  // Uses a connection of its own, closed again on return. The value is pasted between quotes in
  // the SQL, so it must not contain a single quote.
  void set_check(std::string_view value) {
    auto c = Connection::open(path, qor_library::index::open_flags::kReadWrite);
    must(c.has_value(), "meta connection");
    must(c->exec(fmt::format("INSERT OR REPLACE INTO meta VALUES ('quick_check', '{}')", value))
             .has_value(),
         "set quick_check");
  }
};

Library& library() {
  // Built on the first call. The benchmarks call this ahead of their loops, which keeps the fill
  // out of the measured time.
  static Library lib;
  return lib;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The sqlite3 tool's quick_check of the same file, in milliseconds.
double sqlite3_quick_check_ms(const fs::path& path) {
  const std::string db = path.string();
  // posix_spawnp wants pointers to non-const char and a null at the end. They point into db, which
  // must therefore live until the call is done.
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()),
                             const_cast<char*>("PRAGMA quick_check"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The clock covers starting the process and waiting for its end, not the check alone.
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // Gives the error number as its result, so 0 means that the process was started.
  const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  must(rc == 0, "starting sqlite3");
  int status = 0;
  waitpid(pid, &status, 0);
  must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "sqlite3 quick_check");
  return ms_since(t0);
}

// Compares a mean of our times with the fastest of three runs of the tool. A ratio below 1 means
// we are faster: 5 ms against 20 ms gives 0.25.
void report_against_sqlite3(benchmark::State& state, double our_ms_per_op) {
  double best = 1e300;
  for (int k = 0; k < 3; ++k) best = std::min(best, sqlite3_quick_check_ms(library().path));
  state.counters["ms"] = our_ms_per_op;
  state.counters["sqlite3_quick_check_ms"] = best;
  state.counters["ratio_to_sqlite3"] = our_ms_per_op / best;
}

void BM_OpenWithStoredOk(benchmark::State& state) {
  auto& lib = library();
  lib.set_check("ok");
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Index::open(lib.path, MetaInit{}, kNow);
    // Taken before r is destroyed, so closing the index is part of the library's own time but not
    // of the "ms" counter.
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
    // Set anew before each open, so that each one starts from "pending" whatever the open before
    // it stored. The pause keeps this write out of the library's time; total leaves it out because
    // t0 is taken later.
    lib.set_check("pending");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Index::open(lib.path, MetaInit{}, kNow);
    total += ms_since(t0);
    must(r.has_value() && !r->second.created, "open with pending");
  }
  report_against_sqlite3(state, total / static_cast<double>(state.iterations()));
}

void BM_ReaderOpenAndReadAhead(benchmark::State& state) {
  auto& lib = library();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Index::open_reader_timed(lib.path);
    must(r.has_value(), "reader");
    auto photos = r->first.read_ahead();
    total += ms_since(t0);
    // The count has to match the full number of photos, so a warm-up that stopped early cannot
    // pass as a fast one.
    must(photos.has_value() && *photos == kPhotos, "read_ahead");
  }
  report_against_sqlite3(state, total / static_cast<double>(state.iterations()));
}

void BM_Sqlite3ToolQuickCheck(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(sqlite3_quick_check_ms(lib.path));
}

BENCHMARK(BM_OpenWithStoredOk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWithPendingCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOpenAndReadAhead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3ToolQuickCheck)->Unit(benchmark::kMillisecond);

}  // namespace
