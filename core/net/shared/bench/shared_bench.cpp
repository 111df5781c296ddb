// SharedRecord::receive of 1,000-entry batches beside FamilyRecord::receive
// of the same batches, on a family record of 100,000 entries under the real
// rules: what the lock, the copies of the stored entries and the
// announcement add to the record's own work. Each benchmark takes the 50
// batches once, into a record of its own that starts without them.

#include <benchmark/benchmark.h>

#include <vector>

#include "qor/net/shared/shared_record.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/memory.hpp"

namespace {

using qor_net::shared::SharedRecord;
using qor_net::testfamily::TestFamily;

constexpr std::size_t kBatch = 1000;
constexpr std::size_t kBatches = 50;

struct Big {
  TestFamily f;
  std::vector<std::vector<std::vector<std::uint8_t>>> batches;  // the mirror's
  std::uint64_t now = 0;

  Big() {
    f.bulk(f.home, 100'000 - kBatch * kBatches - 10);
    for (std::size_t b = 0; b < kBatches; ++b) {
      std::vector<std::vector<std::uint8_t>> batch;
      for (const auto& e : f.bulk(f.mirror, kBatch))
        batch.emplace_back(e.bytes().begin(), e.bytes().end());
      batches.push_back(std::move(batch));
    }
    now = f.clock->wall_ms();
  }
};

Big& big() {
  static Big b;
  return b;
}

// The viewer's record as it was before the mirror's batches.
qor_net::testfamily::FamilyRecord without_mirror() {
  auto& f = big().f;
  qor_record::store::LoadedLogs loaded;
  for (auto& [author, chain] : f.chains()) {
    if (author == TestFamily::id(f.mirror)) {
      // Keep the mirror's entries from before the batches.
      chain.erase(chain.end() - static_cast<std::ptrdiff_t>(kBatch * kBatches), chain.end());
    }
    loaded.chains[author] = std::move(chain);
  }
  return qor_net::testfamily::FamilyRecord::open(
      f.identity(TestFamily::id(f.viewer)), std::make_unique<qor_record::store::MemoryStorage>(),
      std::move(loaded), f.clock->wall_ms());
}

void BM_FamilyRecordReceive(benchmark::State& state) {
  auto record = without_mirror();
  const auto mirror = TestFamily::id(big().f.mirror);
  std::size_t i = 0;
  for (auto _ : state) {
    auto report = record.receive(mirror, big().batches[i++ % kBatches], mirror, big().now);
    if (report.stored.size() != kBatch) state.SkipWithError("not stored");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_FamilyRecordReceive)->Iterations(kBatches)->Unit(benchmark::kMillisecond);

void BM_SharedRecordReceive(benchmark::State& state) {
  SharedRecord shared{without_mirror()};
  auto rx = shared.subscribe();  // one listener, as the engine's record watch
  const auto mirror = TestFamily::id(big().f.mirror);
  std::size_t i = 0;
  for (auto _ : state) {
    auto report = shared.receive(mirror, big().batches[i++ % kBatches], mirror, big().now);
    if (report.stored.size() != kBatch) state.SkipWithError("not stored");
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_SharedRecordReceive)->Iterations(kBatches)->Unit(benchmark::kMillisecond);

// Once more in the other order, so that a warm-up or a busy machine does
// not favour one side.
BENCHMARK(BM_FamilyRecordReceive)->Iterations(kBatches)->Unit(benchmark::kMillisecond);

}  // namespace
