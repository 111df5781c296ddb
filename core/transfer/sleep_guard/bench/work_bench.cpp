// A work notice from 8 threads at once, as transfers on several workers
// give them: nanoseconds per call, beside the least such a call can cost
// (one update of a counter under a mutex shared by the same threads) as a
// ratio. The guard runs with its thread and a power facility that answers
// at once, on the system clock, while a session is open (a timed wait: no
// notice signals the thread). No outside tool does this job.

#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace {

using namespace qor_transfer::sleep_guard;

class QuietPower final : public PowerSystem {
 public:
  bool available() override { return true; }
  PowerSource on_battery() override { return PowerSource::mains; }
  std::expected<void, std::string> hold() override { return {}; }
  std::expected<void, std::string> release() override { return {}; }
};

SharedGuard& shared_guard() {
  static SharedGuard guard = [] {
    auto g =
        SleepGuard::start_with(qor_clock::SystemClock::shared(), std::make_unique<QuietPower>());
    g->session_opened();
    return g;
  }();
  return guard;
}

void BM_Work(benchmark::State& state) {
  SleepGuard& guard = *shared_guard();
  for (auto _ : state) guard.work();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Work)->Threads(8)->UseRealTime();

std::mutex floor_mu;
std::uint64_t floor_count = 0;

void BM_MutexFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(floor_mu);
    ++floor_count;
    benchmark::DoNotOptimize(floor_count);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexFloor)->Threads(8)->UseRealTime();

}  // namespace
