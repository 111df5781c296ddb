// Sessions opened and closed per second between two nodes on 127.0.0.1
// whose family record holds 100,000 entries (a Mirror dials the Photo home
// on the record protocol: connect, Hello, Welcome, both record checks, the
// orderly end), beside bare QUIC connects between two endpoints of the
// same keys, alternated in one run. Reports the medians and 99th
// percentiles of both and the ratio of their rates.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/test_family.hpp"

namespace {

namespace asio = qor_async::asio;
using namespace qor_net;
using testfamily::TestFamily;
using Clock = std::chrono::steady_clock;

node::NetConfig loopback() {
  auto c = node::NetConfig::computer(1, "bench");
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  return c;
}

struct Bench {
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
  std::optional<node::Node> home, mirror;
  // The bare pair: an acceptor that finishes every handshake, a dialler.
  std::optional<qor_quic::Endpoint> bare_in, bare_out;
  std::optional<qor_async::JoinHandle<void>> bare_accepting;

  template <class T>
  T run(asio::awaitable<T> a) {
    auto r = rt.spawn(std::move(a)).wait_blocking();
    if (!r) std::abort();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  Bench() {
    f.bulk(f.home, 100'000);
    auto start = [&](const qor_crypto::device::SharedDeviceKeys& keys) {
      auto n = run(node::Node::start_with(
          loopback(), {}, keys,
          shared::SharedRecord{f.record_for(TestFamily::id(keys->signing_key()))}, clock));
      if (!n) std::abort();
      return std::move(*n);
    };
    home.emplace(start(f.home_keys));
    mirror.emplace(start(f.mirror_keys));
    for (const auto& a : home->bound_addrs()) {
      mirror->ctx()->addresses.learn(TestFamily::id(f.home), endpoint::to_book(a), 2,
                                     clock->wall_ms());
    }
    auto bind = [&](const qor_crypto::device::DeviceKeys& keys, bool accept) {
      auto c = endpoint::free_builder(keys, accept, {"qor/record/1"}, clock);
      c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      return *qor_quic::Endpoint::bind(rt.executor(), c);
    };
    bare_in.emplace(bind(*f.home_keys, true));
    bare_out.emplace(bind(*f.mirror_keys, false));
    bare_accepting.emplace(rt.spawn([](qor_quic::Endpoint ep) -> asio::awaitable<void> {
      while (auto in = co_await ep.accept()) {
        if (auto done = co_await in->handshake()) {
          // Held until the dialler closes it, as a session would be.
          (void)co_await done->connection.closed();
        }
      }
    }(*bare_in)));
  }
  ~Bench() {
    bare_in->close();
    bare_out->close();
    (void)run(mirror->shutdown_within(std::chrono::seconds(5)));
    (void)run(home->shutdown_within(std::chrono::seconds(5)));
  }

  std::chrono::nanoseconds session_once() {
    const auto t0 = Clock::now();
    run([&]() -> asio::awaitable<void> {
      auto s = co_await session::dial(*mirror->ctx(), TestFamily::id(f.home), codes::Alpn::record);
      if (!s) std::abort();
      co_await session::Session::close(std::move(*s), codes::ErrorCode::from_code(0));
    }());
    return Clock::now() - t0;
  }
  std::chrono::nanoseconds bare_once() {
    const auto t0 = Clock::now();
    run([&]() -> asio::awaitable<void> {
      auto c = co_await bare_out->connect(bare_in->id(), bare_in->local_addrs(), "qor/record/1");
      if (!c) std::abort();
      c->close(0, "");
    }());
    return Clock::now() - t0;
  }
};

double quantile_ms(std::vector<std::chrono::nanoseconds> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return std::chrono::duration<double, std::milli>(v[i]).count();
}

void BM_SessionsBesideBareConnects(benchmark::State& state) {
  static Bench b;
  std::vector<std::chrono::nanoseconds> sessions, bare;
  for (auto _ : state) {
    // Alternated, so that the load of the machine falls on both alike.
    sessions.push_back(b.session_once());
    bare.push_back(b.bare_once());
  }
  const double s50 = quantile_ms(sessions, 0.5);
  const double c50 = quantile_ms(bare, 0.5);
  state.counters["session_p50_ms"] = s50;
  state.counters["session_p99_ms"] = quantile_ms(sessions, 0.99);
  state.counters["bare_p50_ms"] = c50;
  state.counters["bare_p99_ms"] = quantile_ms(bare, 0.99);
  state.counters["sessions_per_s"] = s50 > 0 ? 1000.0 / s50 : 0;
  state.counters["bare_connects_per_s"] = c50 > 0 ? 1000.0 / c50 : 0;
  // Sessions per second as a share of bare connects per second.
  state.counters["ratio"] = s50 > 0 ? c50 / s50 : 0;
}
BENCHMARK(BM_SessionsBesideBareConnects)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
