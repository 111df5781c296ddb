// From the call of the node's start to the node in place, for a Photo home
// with no library on 127.0.0.1; 20 repetitions, their median reported.
// Nothing outside does this job, so the figure stands beside a bare start
// of the same node (`Node::start_with`), which shows what the engine
// state's own part adds.
#include <benchmark/benchmark.h>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"

namespace {

using namespace qor_state;

struct World {
  qor_async::Runtime rt{{.workers = 2}};
  qor_net::testfamily::TestFamily f;
  qor_net::shared::SharedRecord record{f.record_for(qor_net::testfamily::TestFamily::id(f.home))};
  std::shared_ptr<EngineState> state = [] {
    qor_engine::EngineStateConfig c;
    c.clock = qor_clock::SystemClock::shared();
    c.computer_name = "Kitchen";
    c.events = std::make_shared<qor_api::events::EventBus>(c.clock);
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = 0;
    c.node.further_ports = 0;
    c.node.node_switch = false;
    return EngineState::create(std::move(c));
  }();
};

World& world() {
  static World w;
  return w;
}

void BM_StartNodeAndMdns(benchmark::State& s) {
  auto& w = world();
  for (auto _ : s) {
    (void)w.rt
        .spawn(qor_state::online::start_node_and_mdns(w.state, w.f.home_keys, w.record,
                                                      qor_state::online::kPhotoHome))
        .wait_blocking();
    s.PauseTiming();
    auto old = w.state->take_node();
    if (!old)
      s.SkipWithError("no node");
    else
      (void)w.rt.spawn(old->node.shutdown_within(std::chrono::seconds(10))).wait_blocking();
    s.ResumeTiming();
  }
}
BENCHMARK(BM_StartNodeAndMdns)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BareNodeStart(benchmark::State& s) {
  auto& w = world();
  const auto config = qor_state::online::node_config(*w.state);
  for (auto _ : s) {
    auto n = w.rt.spawn(qor_net::node::Node::start_with(config, {}, w.f.home_keys, w.record,
                                                        w.state->config().clock))
                 .wait_blocking();
    s.PauseTiming();
    if (!n || !*n)
      s.SkipWithError("no node");
    else
      (void)w.rt.spawn((**n).shutdown_within(std::chrono::seconds(10))).wait_blocking();
    s.ResumeTiming();
  }
}
BENCHMARK(BM_BareNodeStart)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
