// 16 phones sending 10,000 progress events each as fast as they can, on
// the system clock and the multi-threaded runtime: the CPU the observer
// spends per event, and whether the page still gets at most four
// "backup.progress" and one "photos.added" a second per phone (plus the
// first of each at once and the last at the session's close). No outside
// tool does this job, so there is no ratio to report.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/state/phones/phones.hpp"

namespace {

using namespace qor_state::phones;
namespace ev = qor_transfer::backup;

constexpr int kPhones = 16;
constexpr std::uint64_t kEvents = 10'000;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_SixteenPhonesProgress(benchmark::State& state) {
  qor_async::Runtime rt({.workers = 4});
  const auto clock = qor_clock::SystemClock::shared();
  double cpu = 0;
  double worst_progress_rate = 0;
  double worst_added_rate = 0;
  int most_progress = 0;
  int most_added = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    auto bus = std::make_shared<qor_api::events::EventBus>(clock, 1 << 16);
    auto rx = bus->subscribe();
    Phones phones(rt.executor());
    auto observer = phones.observer(bus, clock);

    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < kPhones; ++i) {
      senders.emplace_back([&, i] {
        DeviceId phone;
        phone.bytes.fill(static_cast<std::uint8_t>(i + 1));
        const auto session = static_cast<std::uint64_t>(i + 1);
        (*observer)(ev::BackupEvent{phone, session, ev::Opened{kEvents}});
        for (std::uint64_t n = 1; n <= kEvents; ++n) {
          ev::Progress p;
          p.expected_items = kEvents;
          p.expected_bytes = kEvents * 4096;
          p.stored = n;
          p.done_bytes = n * 4096;
          (*observer)(ev::BackupEvent{phone, session, p});
        }
        ev::Closed c;
        c.still_to_copy = 0;
        c.stored = kEvents;
        (*observer)(ev::BackupEvent{phone, session, c});
      });
    }
    for (auto& t : senders) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds() - cpu0;
    events += kPhones * (kEvents + 2);

    std::map<std::string, std::map<std::string, int>> per_phone;
    while (auto e = rx.try_recv())
      per_phone[(*e)->data["device_id"].get<std::string>()][(*e)->type]++;
    if (per_phone.size() != kPhones) state.SkipWithError("a phone's events are missing");
    for (auto& [phone, counts] : per_phone) {
      // Beyond the first at once and the last at the close.
      most_progress = std::max(most_progress, counts["backup.progress"]);
      most_added = std::max(most_added, counts["photos.added"]);
      worst_progress_rate =
          std::max(worst_progress_rate, (counts["backup.progress"] - 2) / seconds);
      worst_added_rate = std::max(worst_added_rate, (counts["photos.added"] - 2) / seconds);
      const double allowed_progress = 2 + std::floor(seconds / 0.25);
      const double allowed_added = 2 + std::floor(seconds);
      if (counts["backup.progress"] > allowed_progress || counts["photos.added"] > allowed_added) {
        state.SkipWithError("a phone got more events than its throttle allows");
      }
    }
  }
  state.counters["cpu_ns_per_event"] = 1e9 * cpu / static_cast<double>(events);
  state.counters["most_progress_events"] = most_progress;
  state.counters["most_added_events"] = most_added;
  state.counters["progress_per_phone_s"] = worst_progress_rate;
  state.counters["added_per_phone_s"] = worst_added_rate;
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  rt.shutdown(std::chrono::seconds(5));
}

BENCHMARK(BM_SixteenPhonesProgress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
