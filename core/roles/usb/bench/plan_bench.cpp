// The drive change plan of 200,000 library items against a drive index of
// 200,000 files (half in place, a quarter moved, a quarter new), with the
// process's peak memory before and after building the inputs and planning.

#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "qor/roles/usb/plan.hpp"

namespace {

using namespace qor_roles::usb;

constexpr int kItems = 200'000;

Hash32 hash_of(int i) {
  Hash32 h;
  for (std::size_t b = 0; b < 4; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  h.bytes[31] = 1;
  return h;
}

double peak_mib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_Plan200k(benchmark::State& state) {
  std::vector<ReplicaItem> items;
  items.reserve(kItems);
  DriveIndex index;
  for (int i = 0; i < kItems; ++i) {
    ReplicaItem it;
    it.hash = hash_of(i);
    it.size = 3'000'000;
    it.rel_path = "Mum/" + std::to_string(2000 + i % 25) + "/" + std::to_string(i % 12) + "/IMG_" +
                  std::to_string(i) + ".jpg";
    if (i % 4 == 0)
      index.insert("Old/IMG_" + std::to_string(i) + ".jpg", {it.hash, it.size, 0});
    else if (i % 4 != 1)
      index.insert(it.rel_path, {it.hash, it.size, 0});
    else
      index.insert("Other/" + std::to_string(i) + ".jpg", {hash_of(kItems + i), 1, 0});
    items.push_back(std::move(it));
  }
  const double inputs_mib = peak_mib();
  std::size_t changes = 0;
  for (auto _ : state) {
    const Plan p = plan(items, index, "exfat");
    changes = p.copies.size() + p.moves.size();
    benchmark::DoNotOptimize(p.unchanged);
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["peak_inputs_MiB"] = inputs_mib;
  state.counters["peak_after_plan_MiB"] = peak_mib();
}
BENCHMARK(BM_Plan200k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
