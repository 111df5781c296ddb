// Many small keep-alive requests through all four layers: 10,000 requests
// from 50 clients at once, and `ab -n 10000 -c 50 -k` on the same route in
// the same run. Reports requests per second, p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"

namespace {

using namespace qor_api;
using Clock = std::chrono::steady_clock;

// Both load generators use these numbers. kRequests must be a multiple of kClients, or the threads
// send fewer requests than the rate is computed from: 10000 / 50 = 200 each.
constexpr int kRequests = 10000;
constexpr int kClients = 50;

// A server with one route on a runtime of its own. rt is declared first, so it is destroyed after
// the members that depend on it.
struct Served {
  qor_async::Runtime rt{{}};
  std::uint16_t port = 0;
  std::string token;
  http::Shutdown stop;
  qor_async::JoinHandle<void> task;

  Served() {
    auto iface = interface::LocalInterface::open(rt.executor());
    if (!iface) throw std::runtime_error(iface.error().message());
    port = iface->port();
    // Copied out, since expose gives only a view and iface ends with the constructor.
    token = std::string(iface->secrets()->api.expose());
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = iface->secrets();
    cx->allowed_origin = "qor://localhost";
    cx->port = port;
    server::Router r;
    r.route(
        "/api/v1/ping",
        {{"GET", [](const server::AppState&, http::Request&) -> asio::awaitable<server::Answer> {
            co_return http::json(R"({"ok":true})");
          }}});
    r.fallback(server::fallback);
    // The writer drops its lines, so the figures hold no cost of log output.
    request_log::LogOptions log{.writer = [](request_log::Level, std::string_view) {}};
    auto api = server::layered(std::move(r).bind({}), cx, std::move(log));
    task = rt.spawn(server::serve(iface->take_listener(), std::move(api), cx, {}, stop));
  }
  ~Served() {
    // The stop request comes first because the wait blocks until serve has returned; only then is
    // the runtime under it shut down.
    stop.request();
    task.wait_blocking();
    rt.shutdown(std::chrono::seconds(5));
  }
};

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Runs ab and takes its requests per second and its 50% and 99% lines.
bool run_ab(const Served& s, double& rps, double& p50, double& p99) {
  std::string cmd = "ab -q -n " + std::to_string(kRequests) + " -c " + std::to_string(kClients) +
                    " -k -H 'Authorization: Bearer " + s.token +
                    "' http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/ping 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  bool got = false;
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (l.starts_with("Requests per second:")) {
      // 20 is the length of the label; atof skips the spaces after it and stops at the unit.
      rps = std::atof(l.c_str() + 20);
      got = true;
    } else if (l.starts_with("  50%")) {
      p50 = std::atof(l.c_str() + 5);
    } else if (l.starts_with("  99%")) {
      p99 = std::atof(l.c_str() + 5);
    } else if (l.starts_with("Non-2xx responses:")) {
      got = false;
    }
  }
  ::pclose(p);
  return got;
}

// Runs the client threads first and ab after they have finished, so the two loads do not compete.
// A failed exchange is counted, and its time still enters the latencies.
void BM_KeepAliveRequests(benchmark::State& state) {
  Served s;
  for (auto _ : state) {
    // One vector for each client, made before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> lat(kClients);
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value because the loop changes it while the threads run; the rest is used
      // by reference and outlives the join.
      threads.emplace_back([&, c] {
        testing::Client client(s.port);
        std::string req = "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                          "\r\nAuthorization: Bearer " + s.token + "\r\n\r\n";
        for (int i = 0; i < kRequests / kClients; ++i) {
          auto a = Clock::now();
          auto r = client.exchange(req);
          if (!r || r->status != 200) ++failures;
          lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    // The clock started before the threads were made, so their start-up counts in the rate.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    state.counters["req_per_s"] = kRequests / secs;
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["failures"] = failures.load();

    double ab_rps = 0, ab_p50 = 0, ab_p99 = 0;
    if (run_ab(s, ab_rps, ab_p50, ab_p99)) {
      state.counters["ab_req_per_s"] = ab_rps;
      state.counters["ab_p50_ms"] = ab_p50;
      state.counters["ab_p99_ms"] = ab_p99;
      // Above 1 means the client threads reached a higher rate than ab.
      state.counters["ours_over_ab"] = (kRequests / secs) / ab_rps;
    } else {
      state.SetLabel("ab (apache2-utils) not available or failed");
    }
  }
}
// One iteration already holds the full load and the ab run. Real time is used because the work
// happens in other threads and processes.
BENCHMARK(BM_KeepAliveRequests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
