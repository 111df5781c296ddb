// A new family made in a fresh folder on the key file store, node on
// 127.0.0.1 included; 10 repetitions, their median reported. Nothing
// outside does this job, so the figure stands beside the library's own
// set-up of the same folder (`Library::create_with_recovery_mark`), which
// shows what the record, the live handles and the node add.
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/crypto/device.hpp"
#include "qor/library/core/create.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_state;

// Keys come from fixed seed bytes, not random ones, so both benchmarks work for a device made from
// the same root secret.
qor_crypto::device::SharedDeviceKeys this_computer() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x42);
  return qor_crypto::device::DeviceRootSecret::from_bytes(seed).device_keys();
}

// Puts the app data and the key folder under `app`, so the state works in the folder the caller
// made for it. The online parts are set before the state is handed back, and so before make_family
// is called with it.
std::shared_ptr<EngineState> fresh_state(const fs::path& app) {
  qor_engine::EngineStateConfig c;
  c.clock = qor_clock::SystemClock::shared();
  c.app_version = "bench";
  c.computer_name = "Kitchen";
  c.app_data = app;
  c.keys_folder = app / "keys";
  c.events = std::make_shared<qor_api::events::EventBus>(c.clock);
  c.node.bind_ipv4 = 0x7f000001;
  c.node.port = 0;
  c.node.further_ports = 0;
  c.node.node_switch = false;
  auto state = EngineState::create(std::move(c));
  state->online().set_parts(qor_state::online::online_parts());
  return state;
}

void BM_MakeFamily(benchmark::State& s) {
  qor_async::Runtime rt{{.workers = 2}};
  const auto keys = this_computer();
  for (auto _ : s) {
    s.PauseTiming();
    qor_testkit::TempDir dir("qor-make-family");
    auto state = fresh_state(dir.path() / "app");
    auto secret = qor_crypto::recovery::RecoverySecret::generate();
    if (!secret) {
      s.SkipWithError("no random numbers");
      break;
    }
    s.ResumeTiming();
    // make_family runs on the runtime while wait_blocking holds this thread, so the timed span
    // runs from the spawn to the finished family.
    auto made = rt.spawn(qor_state::online::make_family(state, keys, secret->family_root_key(),
                                                        "The Smiths", "Anna",
                                                        (dir.path() / "Photos").string()))
                    .wait_blocking();
    s.PauseTiming();
    // Two results are checked: the outer one of the spawned task, the inner one of make_family
    // itself.
    if (!made || !*made) s.SkipWithError("the family was not made");
    // The node is shut down before the state is dropped, and both before `dir` goes out of scope.
    // A set-up that left no node skips this.
    if (auto old = state->take_node()) {
      (void)rt.spawn(old->node.shutdown_within(std::chrono::seconds(10))).wait_blocking();
    }
    state.reset();
    s.ResumeTiming();
  }
}
// Each repetition makes one family. Wall time is used because the work is done on other threads,
// which this thread's CPU time would miss.
BENCHMARK(BM_MakeFamily)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LibraryCreateAlone(benchmark::State& s) {
  const auto keys = this_computer();
  for (auto _ : s) {
    s.PauseTiming();
    qor_testkit::TempDir dir("qor-make-family");
    qor_library::core::LibraryConfig c;
    c.photo_folder = dir.path() / "Photos";
    c.engine_version = "bench";
    c.host = "Kitchen";
    c.device = keys->device_id();
    qor_library::core::NewFamily f;
    // The family's identity is given as fixed text, since no record is made here to take it from.
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "The Smiths";
    f.role = "photo_home";
    f.key_ref = nlohmann::json{{"store", "file"}};
    s.ResumeTiming();
    // Called directly on this thread, with no runtime. The config is moved away, so each round
    // fills in a new one.
    auto made = Library::create_with_recovery_mark(std::move(c), f, {},
                                                   qor_library::qordir::RecoveryWordsMark::pending);
    s.PauseTiming();
    if (!made) s.SkipWithError("the library was not made");
    s.ResumeTiming();
  }
}
BENCHMARK(BM_LibraryCreateAlone)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
