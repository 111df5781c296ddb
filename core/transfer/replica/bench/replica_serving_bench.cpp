// What a serving session does with its item list, over a library of
// 200,000 photos of a made index: the list itself (`replica_items`), its
// year and month buckets and `differing` against a puller's buckets that
// differ in a tenth of the months. Time (far below the puller's 120 s wait
// for an answer) and the peak memory it takes, beside the sqlite3 tool
// running the list's three SELECTs on the same file in the same program
// (".timer on", best of five), as a ratio.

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
#include "qor/library/replica/buckets.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/replica/handler.hpp"
#include "sqlite3_timing.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "replica_serving_bench: %s failed\n", what);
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

void BM_ServingList200k(benchmark::State& state) {
  auto& b = bench();
  namespace rp = qor_library::replica;
  double total_ms = 0;
  std::uint64_t peak_kib = 0;
  std::size_t differing = 0;
  for (auto _ : state) {
    const std::uint64_t before = memory_kib("VmRSS:");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    auto items = b.library->replica_items();
    must(items.has_value() &&
             items->size() == static_cast<std::size_t>(qor_library::index::bench::kPhotos),
         "items");
    const auto years = rp::buckets(*items, rp::Level::year);
    auto months = rp::buckets(*items, rp::Level::month);
    // The puller's side: every tenth month holds other photos.
    auto theirs = months;
    for (std::size_t i = 0; i < theirs.size(); i += 10) theirs[i].digest.bytes[0] ^= 1;
    differing = rp::differing(months, theirs).size();
    // The first page of the first differing month, as a list_request asks.
    qor_transfer::replica_msg::ListRequest req;
    req.keys = {months.front().key};
    benchmark::DoNotOptimize(qor_transfer::replica::serving::list_page(*items, req));
    benchmark::DoNotOptimize(years);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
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
  state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["differing_months"] = static_cast<double>(differing);
  state.counters["sqlite3_ms"] = sqlite3;
  state.counters["ratio_to_sqlite3"] = sqlite3 > 0 ? ours / sqlite3 : 0;
}

BENCHMARK(BM_ServingList200k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
