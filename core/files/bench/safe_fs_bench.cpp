#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "qor/clock/clock.hpp"
#include "qor/files/own_changes.hpp"
#include "qor/files/safe_fs.hpp"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  auto dir = fs::temp_directory_path() / ("qor-index-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// One durable write: sibling written, flushed, read back, renamed, folder
// flushed. Dominated by the two flushes on most disks.
void BM_WriteReplace(benchmark::State& state) {
  const auto dir = bench_dir();
  auto sfs = qor_files::SafeFs::make(qor_clock::SystemClock::shared());
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = sfs.write_replace(dir / "state.json", bytes);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteReplace)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Noting paths with the window sliding: pruning stays cheap per note.
void BM_OwnChangesNote(benchmark::State& state) {
  qor_files::OwnChanges own(qor_clock::SystemClock::shared());
  std::uint64_t i = 0;
  for (auto _ : state) own.note(fs::path("/library/photos") / std::to_string(i++ % 100000));
}
BENCHMARK(BM_OwnChangesNote);

}  // namespace
