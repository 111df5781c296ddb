// The replica list of a library of 200,000 photos, 250,000 files and
// 400,000 previews: its time and the memory it takes at its peak, beside
// the sqlite3 tool running the list's three SELECTs on the same file in
// the same program (".timer on", best of five), with the list's own best
// of its five passes beside its mean.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_family.hpp"
#include "bench_library.hpp"
#include "qor/library/core/library.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "sqlite3_timing.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "replica_items_bench: %s failed\n", what);
    std::exit(1);
  }
}

struct Bench {
  qor_testkit::TempDir dir{"qor-replica-bench"};
  fs::path folder = dir.path() / "Photos";
  std::optional<Library> library;

  Bench() {
    library.emplace(qor_library::core::bench::open_bench_library(folder));
    auto filled = library->with_index([](qor_library::index::Index& ix) {
      auto& c = ix.conn();
      auto r = c.exec(qor_library::index::bench::library_fill_sql());
      if (r) r = c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      return r;
    });
    must(filled.has_value(), "fill");
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// Resident memory in KiB: "VmHWM" (the peak since the last reset) or
// "VmRSS" (now).
std::uint64_t memory_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(line.find(':') + 1));
  }
  return 0;
}

void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_ReplicaItems(benchmark::State& state) {
  auto& b = bench();
  double total_ms = 0;
  double best_ms = 1e300;
  std::uint64_t peak_kib = 0;
  for (auto _ : state) {
    const std::uint64_t before = memory_kib("VmRSS:");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    auto items = b.library->replica_items();
    const double pass_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    total_ms += pass_ms;
    best_ms = std::min(best_ms, pass_ms);
    must(items.has_value() &&
             items->size() == static_cast<std::size_t>(qor_library::index::bench::kPhotos),
         "items");
    peak_kib = std::max(peak_kib, memory_kib("VmHWM:") - std::min(before, memory_kib("VmHWM:")));
  }
  const double ours = total_ms / static_cast<double>(state.iterations());
  const double sqlite3 = qor_library::index::bench::sqlite3_best_ms(
      b.library->index_path(), b.dir.path(),
      {"SELECT hash, rel_path, mtime_ms FROM files WHERE state = 1 AND area = 1 AND hash IS NOT "
       "NULL ORDER BY id",
       "SELECT hash, px, made_by FROM previews",
       fmt::format("SELECT {} FROM photos WHERE status = 1 ORDER BY capture_ms DESC, hash DESC",
                   qor_library::index::kPhotoColumns)});
  state.counters["ms"] = ours;
  // The tool's figure is its best pass: beside it, the list's best pass.
  state.counters["best_ms"] = best_ms;
  state.counters["best_ratio_to_sqlite3"] = sqlite3 > 0 ? best_ms / sqlite3 : 0;
  state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["sqlite3_ms"] = sqlite3;
  state.counters["ratio_to_sqlite3"] = sqlite3 > 0 ? ours / sqlite3 : 0;
}

BENCHMARK(BM_ReplicaItems)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
