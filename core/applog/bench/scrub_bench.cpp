#include <benchmark/benchmark.h>

#include "qor/applog/scrub.hpp"

namespace {

void BM_ScrubTypicalLine(benchmark::State& state) {
  const std::string line =
      "2025-03-05 14:07:09Z  INFO qor_index::fsx: copied: Grandpa and Tom at the lake.heic done "
      "path=\"/home/anna/Pictures/trip.jpg\" album=Summer days.mov count=3\n";
  for (auto _ : state) benchmark::DoNotOptimize(qor_applog::scrub_line(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScrubTypicalLine);

// Long lines of the characters the passes look back from: the time per
// byte should stay flat as the line grows.
void BM_ScrubLongLine(benchmark::State& state) {
  std::string line;
  while (line.size() < static_cast<std::size_t>(state.range(0)))
    line += "Anna and Tom, x=a b c.jpg (x y.png) 'q' ";
  for (auto _ : state) benchmark::DoNotOptimize(qor_applog::scrub_line(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScrubLongLine)->Range(1 << 10, 1 << 20);

}  // namespace
