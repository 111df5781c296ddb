// The disk guard's per-piece cost: `Reservation::wrote` runs after every
// 64 KiB piece of every transfer, from many transfers at once, all on the
// one guard of the photo folder. Beside it, dd writing the same pieces to
// a file shows what the guard adds to the write it watches.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

#include "qor/clock/clock.hpp"
#include "qor/library/diskguard/guard.hpp"

namespace {

using namespace qor_library::diskguard;
namespace fs = std::filesystem;

constexpr std::uint64_t piece = 64 << 10;

// A volume that never fills, so that the figure is the guard's own work and
// the look every 256 MiB does not wait on a disk.
class EndlessSpace final : public SpaceSource {
 public:
  std::string debug() const override { return "EndlessSpace"; }
  std::expected<Space, std::error_code> space(const fs::path&) const override {
    return Space{std::uint64_t{1} << 62, std::uint64_t{1} << 61};
  }
};

const DiskGuard& shared_guard() {
  static const DiskGuard guard(fs::temp_directory_path(), DiskGuardSettings{},
                               std::make_shared<EndlessSpace>(), qor_clock::SystemClock::shared());
  return guard;
}

// Each benchmark thread is one transfer with its own reservation.
void BM_WroteFromThreads(benchmark::State& state) {
  auto r = shared_guard().accept(std::uint64_t{1} << 50);
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto ok = r->wrote(piece);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WroteFromThreads)->Threads(1)->Threads(8)->UseRealTime();

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One writer's calls per second beside dd's 64 KiB pieces per second into
// a file of the temporary folder (page cache, no flush), on the same run.
void BM_BesideDd(benchmark::State& state) {
  constexpr int pieces = 4096;  // 256 MiB
  const fs::path file =
      fs::temp_directory_path() / ("qor-guard-bench-" + std::to_string(::getpid()));
  const std::string dd = "dd if=/dev/zero of='" + file.string() +
                         "' bs=64k count=" + std::to_string(pieces) + " conv=notrunc status=none";
  auto r = shared_guard().accept(std::uint64_t{1} << 50);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < pieces; ++i) benchmark::DoNotOptimize(r->wrote(piece));
    const double o = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (std::system(dd.c_str()) != 0) {
      state.SkipWithError("dd failed");
      break;
    }
    theirs += seconds_since(t0);
    ours += o;
    state.SetIterationTime(o);
  }
  fs::remove(file);
  state.counters["wrote_per_s"] = pieces * static_cast<double>(state.iterations()) / ours;
  state.counters["dd_pieces_per_s"] = pieces * static_cast<double>(state.iterations()) / theirs;
  state.counters["wrote_per_dd"] = theirs / ours;
}
BENCHMARK(BM_BesideDd)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
