// The listing of a photo folder beside `find` on the same tree, and the
// reading of new files beside `b3sum` on the same files; each reported as
// a ratio (ours / theirs) in the counter "vs_tool", and the reading also
// beside one-threaded b3sums on every file at once ("vs_b3sum_parallel").

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "qor/clock/clock.hpp"
#include "qor/library/scan/compare.hpp"
#include "qor/library/scan/context.hpp"
#include "qor/library/scan/read.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_library::scan;

// 40 folders of 500 small files, and 8 files of 32 MiB.
struct Tree {
  qor_testkit::TempDir dir{"qor-scan-bench"};
  fs::path many = dir.path() / "many";
  fs::path big = dir.path() / "big";

  Tree() {
    for (int d = 0; d < 40; ++d) {
      const fs::path folder = many / ("Person" + std::to_string(d)) / "2024";
      fs::create_directories(folder);
      for (int i = 0; i < 500; ++i)
        qor_testkit::write_file(folder / ("IMG_" + std::to_string(i) + ".JPG"), "x");
    }
    fs::create_directories(big);
    std::mt19937_64 rng(1);
    std::string bytes(32u << 20, '\0');
    // An hour old: the scan leaves files written just now to their writer.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 8; ++i) {
      for (auto& c : bytes) c = static_cast<char>(rng());
      const fs::path file = big / ("VID_" + std::to_string(i) + ".MOV");
      qor_testkit::write_file(file, bytes);
      fs::last_write_time(file, old);
    }
  }
  static Tree& get() {
    static Tree t;
    return t;
  }
};

ScanContext context_on(const fs::path& root, std::size_t threads) {
  ScanContext ctx{.paths = qor_library::qordir::QorPaths(root),
                  .clock = qor_clock::SystemClock::shared()};
  ctx.threads = threads;
  return ctx;
}

double seconds_of(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  qor_testkit::run_command(command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ListVsFind(benchmark::State& state) {
  auto& tree = Tree::get();
  const auto ctx = context_on(tree.many, 0);
  double ours = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto listing = list(ctx, Scope::all());
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    n = listing.files.size();
    benchmark::DoNotOptimize(n);
  }
  double theirs = 0;
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    theirs +=
        seconds_of("find '" + tree.many.string() + "' -type f -printf '%s %T@ %p\\n' > /dev/null");
  }
  state.counters["files"] = static_cast<double>(n);
  state.counters["vs_tool"] = ours / theirs;
}
BENCHMARK(BM_ListVsFind)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ReadVsB3sum(benchmark::State& state) {
  auto& tree = Tree::get();
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto ctx = context_on(tree.big, threads);
  Prepared prepared;
  prepared.new_files = list(ctx, Scope::all()).files;
  const std::string files = "'" + tree.big.string() + "'/*";
  // b3sum hashes one file after the other, each on up to its own threads;
  // the parallel one runs a b3sum per file, all at once.
  const std::string b3sum = "b3sum " + files + " > /dev/null";
  const std::string b3sum_parallel =
      "printf '%s\\0' " + files + " | xargs -0 -n 1 -P 8 b3sum --num-threads 1 > /dev/null";
  seconds_of(b3sum);  // the page cache, for all
  double ours = 0, theirs = 0, theirs_parallel = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto reads = read(prepared, ctx);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    for (const Read& r : reads.new_reads) {
      if (!r.read) {
        state.SkipWithError("a file was not read");
        return;
      }
    }
    theirs += seconds_of(b3sum);
    theirs_parallel += seconds_of(b3sum_parallel);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(8) * (32 << 20));
  state.counters["vs_tool"] = ours / theirs;
  state.counters["vs_b3sum_parallel"] = ours / theirs_parallel;
}
BENCHMARK(BM_ReadVsB3sum)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
