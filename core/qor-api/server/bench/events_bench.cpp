// 100,000 events published on the bus to 8 pages connected over loopback
// WebSockets (Beast's client, one thread each). Reports the rate of the
// publish calls, the share of events lost to lag and the end-to-end p50
// and p99 (publish to the client having the message). No outside tool
// speaks this stream, so there is no ratio to one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "../tests/events_api.hpp"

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
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i) {
      readers.emplace_back([&, i] {
        auto& ws = clients[i]->stream();
        boost::beast::flat_buffer buf;
        latencies[i].reserve(kEvents);
        while (last_seq[i] < kEvents) {
          boost::system::error_code ec;
          ws.read(buf, ec);
          if (ec) return;
          auto t = now_ns();
          auto j = json::parse(boost::beast::buffers_to_string(buf.data()));
          buf.consume(buf.size());
          if (j["type"] != "bench") continue;
          last_seq[i] = j["seq"].get<std::uint64_t>();
          ++received[i];
          latencies[i].push_back(static_cast<double>(t - j["data"]["t"].get<std::int64_t>()) /
                                 1000.0);
        }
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
  }
}
BENCHMARK(BM_EventsToEightSockets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
