// Row queries of the photo index on a large library: the JPEG preview
// back-fill selection (it runs after every full scan) and the present-file
// counts of 100,000 photos. The sqlite3 tool runs the same statements on the
// same file in the same run, timed by its own ".timer on", as the reference.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_library.hpp"
#include "qor/library/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::index::Index;
using qor_library::index::MetaInit;
using qor_record::ids::Hash32;

// Must not exceed the number of photos in the filled index, or the check of the hash count ends
// the run.
constexpr int kCounted = 100'000;
// Every tenth photo lacks its 1600 px preview.
constexpr int kListed = qor_library::index::bench::kPhotos / 10;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "index_rows_bench: %s failed\n", what);
    std::exit(1);
  }
}

// index is declared after dir and so destroyed before it: the database is closed before its
// folder's object goes.
struct Library {
  qor_testkit::TempDir dir{"qor-index-rows-bench"};
  fs::path path = dir.path() / "index.sqlite";
  std::optional<Index> index;
  std::vector<Hash32> hashes;

  Library() {
    auto opened = Index::open(path, MetaInit{"f", "d", "i", "bench"}, 1'780'000'000'000);
    must(opened.has_value(), "open");
    index.emplace(std::move(opened->first));
    auto& c = index->conn();
    must(c.exec(qor_library::index::bench::library_fill_sql()).has_value(), "fill");
    // A photo counts as lacking previews when it has fewer than two, so removing the 1600 px one
    // is enough to get it listed. The benchmark checks that this hits exactly a tenth of the
    // photos.
    must(c.exec("DELETE FROM previews WHERE px = 1600 AND hash IN (SELECT hash FROM photos WHERE "
                "received_ms % 10 = 0)")
             .has_value(),
         "drop previews");
    must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
    // No order is asked for, as it does not matter which photos these are: both sides count the
    // same vector of hashes.
    auto st = c.prepare(fmt::format("SELECT hash FROM photos LIMIT {}", kCounted));
    must(st.has_value(), "hashes");
    while (st->step().value_or(false)) hashes.push_back(*st->column_id<Hash32>(0));
    must(hashes.size() == kCounted, "hash count");
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// Runs `script` in the sqlite3 tool with ".timer on" and its rows thrown
// away; gives the sum of its statements' real times in milliseconds.
double sqlite3_timed_ms(const fs::path& db, const std::string& script) {
  const fs::path file = library().dir.path() / "script.sql";
  {
    // The inner block closes the stream, which writes out its buffer. Without it, the shell could
    // read an empty or partial script.
    std::ofstream out(file);
    out << ".timer on\n.output /dev/null\n" << script << "\n";
  }
  const std::string cmd = fmt::format("sqlite3 '{}' < '{}'", db.string(), file.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  must(p != nullptr, "starting sqlite3");
  double total = 0;
  int timed = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    double real = 0;
    // A line such as "Run Time: real 0.012 ..." adds 12 ms. Other lines do not match and are
    // skipped.
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) {
      total += real * 1000.0;
      ++timed;
    }
  }
  // The count of timed lines guards against output without timer lines, which would otherwise pass
  // as a total of 0 ms and spoil the ratio.
  must(::pclose(p) == 0 && timed > 0, "sqlite3");
  return total;
}

double best_of_three(const std::string& script) {
  double best = 1e300;
  for (int k = 0; k < 3; ++k) best = std::min(best, sqlite3_timed_ms(library().path, script));
  return best;
}

// Keeps its own clock beside the library's, because the mean is needed as a number to set against
// the tool's time.
template <class F>
double timed_ms(benchmark::State& state, F&& body) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / static_cast<double>(state.iterations());
}

void report(benchmark::State& state, double ours_ms, double tool_ms) {
  state.counters["ms"] = ours_ms;
  state.counters["sqlite3_ms"] = tool_ms;
  state.counters["ratio_to_sqlite3"] = ours_ms / tool_ms;
}

void BM_JpegsWithoutPreviews(benchmark::State& state) {
  auto& lib = library();
  const double ours = timed_ms(state, [&] {
    auto r = lib.index->jpegs_without_previews();
    // This check runs inside the timed body; it compares a size and adds next to nothing.
    must(r.has_value() && r->size() == kListed, "jpegs_without_previews");
    benchmark::DoNotOptimize(r);
  });
  // A photo without a capture time sorts as one less than the largest signed 64-bit number, so in
  // descending order it comes ahead of the dated ones. Grouping with MIN gives one row per photo
  // even when it has several files.
  report(state, ours,
         best_of_three("SELECT p.hash, COALESCE(p.capture_ms, 9223372036854775806), "
                       "MIN(f.rel_path) FROM photos p "
                       "JOIN files f ON f.hash = p.hash AND f.state = 1 WHERE p.status = 1 AND "
                       "p.mime = 'image/jpeg' "
                       "AND (SELECT COUNT(*) FROM previews pr WHERE pr.hash = p.hash) < 2 GROUP BY "
                       "p.hash ORDER BY "
                       "COALESCE(p.capture_ms, 9223372036854775806) DESC, p.hash DESC;"));
}

void BM_FileCounts100k(benchmark::State& state) {
  auto& lib = library();
  const double ours = timed_ms(state, [&] {
    auto r = lib.index->file_counts(lib.hashes);
    must(r.has_value() && r->size() == kCounted, "file_counts");
    benchmark::DoNotOptimize(r);
  });
  // The same batches, the hashes written as literals.
  std::string script;
  // One statement for each batch, their times added up by sqlite3_timed_ms. The last batch may be
  // shorter: with batches of 30,000, the 100,000 hashes would start at 0, 30,000, 60,000 and
  // 90,000, and the last would hold 10,000.
  for (std::size_t start = 0; start < lib.hashes.size();
       start += qor_library::index::kFileCountBatch) {
    script += "SELECT hash, COUNT(*) FROM files WHERE state = 1 AND area IN (1, 6) AND hash IN (";
    const std::size_t end =
        std::min(lib.hashes.size(), start + qor_library::index::kFileCountBatch);
    for (std::size_t k = start; k < end; ++k) {
      if (k > start) script += ", ";
      // X'...' is SQLite's form for a blob written in hex, so the hash is compared as bytes and
      // not as text.
      script += "X'" + lib.hashes[k].text() + "'";
    }
    script += ") GROUP BY hash;\n";
  }
  report(state, ours, best_of_three(script));
}

BENCHMARK(BM_JpegsWithoutPreviews)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCounts100k)->Unit(benchmark::kMillisecond);

}  // namespace
