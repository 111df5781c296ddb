// Hashing one large file beside `b3sum --no-mmap --num-threads 1` on the
// same file in the same run: both read it through read(2) on one thread,
// from the page cache. "vs_b3sum" is our median time over b3sum's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qor/files/hash.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Uses the steady clock, so a change of the system time cannot distort a measurement.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. Nine
// values give v[4]; four give the mean of v[1] and v[2].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_HashFileVsB3sum(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  qor_testkit::TempDir dir("qor-hash-bench");
  const fs::path file = dir.path() / "big.bin";
  {
    // Seeded with the size, so each run hashes the same bytes. The inner scope frees the buffer
    // before anything is timed.
    std::mt19937_64 rng(size);
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    qor_testkit::write_file(file, bytes);
  }
  const std::string b3sum = "b3sum --no-mmap --num-threads 1 '" + file.string() + "' > /dev/null";
  // Besides showing that b3sum can run, this untimed pass reads the whole file once before the
  // first measurement.
  if (qor_testkit::run_command(b3sum).status != 0) {
    state.SkipWithError("b3sum is not installed");
    return;
  }
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto hashed = qor_files::hash_file(file);
    ours.push_back(seconds_since(t0));
    // A short read would look fast, so the byte count must match too.
    if (!hashed || hashed->bytes != size) {
      state.SkipWithError("hash_file failed");
      return;
    }
    benchmark::DoNotOptimize(hashed);
    // b3sum runs in turn with our hash but outside the benchmark's own timing; its separate time
    // includes starting the command.
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    if (qor_testkit::run_command(b3sum).status != 0) {
      state.SkipWithError("b3sum failed");
      return;
    }
    theirs.push_back(seconds_since(t1));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["median_ms"] = median(ours) * 1000;
  state.counters["b3sum_median_ms"] = median(theirs) * 1000;
  // Below 1 means that our median is the shorter one.
  state.counters["vs_b3sum"] = median(ours) / median(theirs);
}
BENCHMARK(BM_HashFileVsB3sum)
    ->Arg(256 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);

}  // namespace
