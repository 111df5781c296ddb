// A rescan of an unchanged, already indexed tree (list, compare, read,
// apply) beside `find` printing every file's size and time on the same
// tree; reported as a ratio (ours / theirs) in the counter "vs_find". The
// first scan that indexed the tree is reported too ("first_scan_ms").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "qor/clock/clock.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/scan/apply.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_library::scan;

// 100 person folders of 1,000 small files, indexed by a first scan.
struct Library {
  qor_testkit::TempDir dir{"qor-rescan-bench"};
  fs::path root = dir.path() / "photos";
  std::optional<qor_library::index::Index> ix;
  qor_library::qordir::DeletedHere deleted;
  double first_scan_s = 0;

  Library() {
    auto opened = qor_library::index::Index::open(dir.path() / "index.sqlite",
                                                  {"family", "device", "instance", "bench"}, now());
    if (!opened) std::abort();
    ix.emplace(std::move(opened->first));
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = root / ("Person" + std::to_string(d)) / "2024";
      fs::create_directories(folder);
      for (int i = 0; i < 1000; ++i) {
        qor_testkit::write_file(folder / ("IMG_" + std::to_string(i) + ".JPG"),
                                std::to_string(d) + "/" + std::to_string(i));
      }
    }
    // The files were just written: the first scan looks an hour later, so
    // that none counts as being written and every file gets its row (and,
    // as no phone sent it, a report for a person to take it in).
    const auto t0 = std::chrono::steady_clock::now();
    auto first =
        rescan(qor_clock::ManualClock::shared(static_cast<std::uint64_t>(now() + 3'600'000)));
    first_scan_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!first || first->new_rows != 100'000 || first->not_from_a_phone != 100'000) std::abort();
  }

  static std::int64_t now() {
    return static_cast<std::int64_t>(qor_clock::SystemClock::shared()->wall_ms());
  }

  // Seconds spent in each step of the last rescan.
  double list_s = 0, compare_s = 0, apply_s = 0;

  std::expected<ScanReport, qor_files::error::IndexError> rescan(
      qor_clock::SharedClock clock = qor_clock::SystemClock::shared()) {
    ScanContext ctx{.paths = qor_library::qordir::QorPaths(root), .clock = clock};
    ctx.threads = 4;
    ctx.now_ms = static_cast<std::int64_t>(clock->wall_ms());
    const auto t0 = std::chrono::steady_clock::now();
    Listing listing = list(ctx, Scope::all());
    const auto t1 = std::chrono::steady_clock::now();
    auto prepared = compare(*ix, std::move(listing));
    const auto t2 = std::chrono::steady_clock::now();
    if (!prepared) return std::unexpected(prepared.error());
    Reads reads = read(*prepared, ctx);
    auto applied = apply_with(*ix, ctx, std::move(*prepared), std::move(reads), deleted);
    const auto t3 = std::chrono::steady_clock::now();
    list_s = std::chrono::duration<double>(t1 - t0).count();
    compare_s = std::chrono::duration<double>(t2 - t1).count();
    apply_s = std::chrono::duration<double>(t3 - t2).count();
    return applied;
  }

  static Library& get() {
    static Library l;
    return l;
  }
};

double seconds_of(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  qor_testkit::run_command(command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RescanVsFind(benchmark::State& state) {
  auto& lib = Library::get();
  double ours = 0;
  std::uint64_t files = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto report = lib.rescan();
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!report || report->unchanged != report->files) state.SkipWithError("rescan changed rows");
    if (report) files = report->files;
  }
  double theirs = 0;
  for (std::int64_t i = 0; i < state.iterations(); ++i)
    theirs +=
        seconds_of("find '" + lib.root.string() + "' -type f -printf '%s %T@\\n' > /dev/null");
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms_per_rescan"] = ours / n * 1000;
  state.counters["files_per_s"] = static_cast<double>(files) * n / ours;
  state.counters["find_ms"] = theirs / n * 1000;
  state.counters["vs_find"] = ours / theirs;
  state.counters["first_scan_ms"] = lib.first_scan_s * 1000;
  // Where the last rescan's time went.
  state.counters["list_ms"] = lib.list_s * 1000;
  state.counters["compare_ms"] = lib.compare_s * 1000;
  state.counters["read_apply_ms"] = lib.apply_s * 1000;
}
BENCHMARK(BM_RescanVsFind)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
