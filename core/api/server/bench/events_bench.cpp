// 100,000 events published on the bus to 8 pages connected over loopback
// WebSockets (Beast's client, one thread each). Reports the rate of the
// publish calls, the share of events lost to lag, the end-to-end p50 and
// p99 (publish to the client having the message), and where the CPU went:
// the readers' own time against the rest of the process (the server's
// workers and the publisher), which tells whether the clients or the
// server set the pace. No outside tool speaks this stream, so there is no
// ratio to one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/events_api.hpp"
#include "qor/async/thread.hpp"

namespace {

using namespace qor_api;
using namespace qor_api::testing;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kEvents = 100000;
constexpr int kClients = 8;
// Bursts with a short pause between: a steady stream, not one burst that
// no ring could hold.
constexpr std::uint64_t kBurst = 16;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// How long the server's worker threads were ready to run but waited for a
// core, in seconds: the kernel's run-queue delay of each thread
// (/proc/self/task/*/schedstat, second field). On a shared machine this is
// what lets a connection fall behind the ring.
double workers_waiting_s() {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("qor-worker")) continue;
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t on_cpu = 0, waiting = 0;
    stat >> on_cpu >> waiting;
    total += waiting;
  }
  return static_cast<double>(total) / 1e9;
}

// The number after `key` in `text`. The bench's events read
// {"at_ms":0,"data":{"n":…,"t":…},"seq":…,"type":"bench"}: the readers
// pick out the two numbers they need rather than parse the JSON, so that
// the clients read as fast as they can and the server is what is measured.
std::optional<std::int64_t> number_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data() + at + key.size(), text.data() + text.size(), v);
  (void)end;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

void BM_EventsToEightSockets(benchmark::State& state) {
  for (auto _ : state) {
    EventsApi api({.workers = 2});
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(api.connect());
      clients.back()->next();  // hello
    }
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::uint64_t> received(kClients, 0), last_seq(kClients, 0);
    std::vector<double> reader_cpu(kClients, 0.0);
    std::vector<std::thread> readers;
    double cpu_before = process_cpu_s();
    double waiting_before = workers_waiting_s();
    for (int i = 0; i < kClients; ++i) {
      readers.emplace_back([&, i] {
        // Named, so that a profile tells them from the server's workers.
        qor_async::set_current_thread_name("bench-reader");
        auto& ws = clients[i]->stream();
        boost::beast::flat_buffer buf;
        latencies[i].reserve(kEvents);
        double cpu0 = thread_cpu_s();
        while (last_seq[i] < kEvents) {
          boost::system::error_code ec;
          ws.read(buf, ec);
          if (ec) break;
          auto t = now_ns();
          std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
          auto seq = number_after(text, R"("seq":)");
          auto sent = number_after(text, R"("t":)");
          bool bench = text.ends_with(R"("type":"bench"})");
          buf.consume(buf.size());
          if (!bench || !seq || !sent) continue;  // a ping
          last_seq[i] = static_cast<std::uint64_t>(*seq);
          ++received[i];
          latencies[i].push_back(static_cast<double>(t - *sent) / 1000.0);
        }
        reader_cpu[i] = thread_cpu_s() - cpu0;
      });
    }
    Steady::duration in_publish{};
    auto start = Steady::now();
    for (std::uint64_t n = 0; n < kEvents; ++n) {
      auto t0 = Steady::now();
      api.bus_->publish("bench", 0, json{{"n", n}, {"t", now_ns()}});
      in_publish += Steady::now() - t0;
      if (n % kBurst == kBurst - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& r : readers) r.join();
    double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    double cpu_all = process_cpu_s() - cpu_before;
    double waiting = workers_waiting_s() - waiting_before;
    double cpu_readers = 0;
    for (double c : reader_cpu) cpu_readers += c;

    std::vector<double> all;
    std::uint64_t got = 0;
    for (int i = 0; i < kClients; ++i) {
      got += received[i];
      all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
      return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))];
    };
    state.counters["publish_per_s"] =
        static_cast<double>(kEvents) / std::chrono::duration<double>(in_publish).count();
    state.counters["delivered_per_s"] = static_cast<double>(got) / seconds;
    state.counters["lost_share"] =
        1.0 - static_cast<double>(got) / static_cast<double>(kEvents * kClients);
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    // CPU seconds per wall second: of the 8 readers together, and of the
    // rest (the server's 2 workers and the publisher).
    state.counters["readers_cpu"] = cpu_readers / seconds;
    state.counters["rest_cpu"] = (cpu_all - cpu_readers) / seconds;
    // Seconds per wall second the 2 workers together waited for a core.
    state.counters["workers_runq"] = waiting / seconds;
  }
}
BENCHMARK(BM_EventsToEightSockets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
