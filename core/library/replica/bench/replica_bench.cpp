// Bucketing 200,000 replica items by year, then by month, and comparing two
// such bucket lists; beside it, b3sum over a file holding the same sorted
// distinct hashes, the hashing work every digest of a pass adds up to.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor/library/replica/buckets.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_library::replica;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kItems = 200'000;

// Five persons, twenty years, every month, a few undated.
std::vector<ReplicaItem> make_items(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<ReplicaItem> items(kItems);
  char local[32];
  for (std::size_t i = 0; i < kItems; ++i) {
    ReplicaItem& it = items[i];
    for (std::size_t k = 0; k < 32; k += 8) {
      const std::uint64_t r = rng();
      std::memcpy(it.hash.bytes.data() + k, &r, 8);
    }
    it.size = 1'000'000 + rng() % 5'000'000;
    qor_record::ids::PersonId p;
    p.bytes.fill(static_cast<std::uint8_t>(1 + rng() % 5));
    it.person = p;
    if (rng() % 50 != 0) {
      std::snprintf(local, sizeof local, "%04u-%02u-14T10:00:00.000",
                    static_cast<unsigned>(2005 + rng() % 20),
                    static_cast<unsigned>(1 + rng() % 12));
      it.capture_local = local;
    }
  }
  return items;
}

const std::vector<ReplicaItem>& items_a() {
  static const auto items = make_items(1);
  return items;
}

// Seconds b3sum takes over the file, through the shell; -1 when it fails.
double b3sum_seconds(const std::filesystem::path& file) {
  const auto t0 = Clock::now();
  const auto run = qor_testkit::run_command("b3sum '" + file.string() + "' >/dev/null");
  if (run.status != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_BucketsByYearThenMonth(benchmark::State& state) {
  const auto& items = items_a();
  qor_testkit::TempDir dir("qor-replica-bench");
  std::vector<qor_record::ids::Hash32> hashes;
  for (const auto& i : items) hashes.push_back(i.hash);
  std::sort(hashes.begin(), hashes.end());
  std::string bytes;
  for (const auto& h : hashes) bytes.append(reinterpret_cast<const char*>(h.bytes.data()), 32);
  qor_testkit::write_file(dir.path() / "hashes", bytes);

  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto years = buckets(items, Level::year);
    auto months = buckets(items, Level::month);
    benchmark::DoNotOptimize(years);
    benchmark::DoNotOptimize(months);
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    const double t = b3sum_seconds(dir.path() / "hashes");
    if (t < 0) return state.SkipWithError("b3sum did not run");
    theirs += t;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["b3sum_ms"] = theirs / n * 1e3;
  state.counters["ratio_to_b3sum"] = ours / theirs;
  state.counters["items"] = static_cast<double>(items.size());
}
BENCHMARK(BM_BucketsByYearThenMonth)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Differing(benchmark::State& state) {
  const auto a = buckets(items_a(), Level::month);
  auto other = items_a();
  // A tenth of the photos differ on the other side.
  for (std::size_t i = 0; i < other.size(); i += 10) other[i].hash.bytes[0] ^= 0xFF;
  const auto b = buckets(other, Level::month);
  for (auto _ : state) {
    auto keys = differing(a, b);
    benchmark::DoNotOptimize(keys);
  }
  state.counters["buckets"] = static_cast<double>(a.size());
}
BENCHMARK(BM_Differing)->Unit(benchmark::kMicrosecond);

}  // namespace
