// Reopening a family at engine start over a 100,000-photo index: a family
// made as first start makes it, its index filled, then ten starts of a new
// engine state, each reopening it and quitting. Reported: the median of
// each of the ready line's six step times and of the whole reopen, beside
// the sqlite3 tool opening the same index and counting its photos (the
// process started and ended, best of five) as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = qor_state;
using Steady = std::chrono::steady_clock;

constexpr int kPhotos = 100'000;
constexpr int kStarts = 10;
constexpr const char* kReady = "engine start: the library is ready for the screens";
constexpr const char* kSteps[] = {"device_keys_ms", "library_open_ms",  "family_record_ms",
                                  "key_store_ms",   "watcher_start_ms", "library_ready_after_ms"};

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reopen_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Photos with their previews and no files, so that the first scan of each
// start finds nothing to change.
std::string photos_sql() {
  return fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO photos (hash, size, person, source_device, source, media, mime, original_name, capture_ms, capture_local,
  capture_offset_min, capture_source, lat_e7, lon_e7, width, height, received_ms, status)
SELECT randomblob(32), 1000000 + i * 37, zeroblob(16), zeroblob(32), 1, 1, 'image/jpeg', 'IMG_' || i || '.JPG',
  1600000000000 + i * 600000, strftime('%Y-%m-%dT%H:%M:%S.000', 1600000000 + i * 600, 'unixepoch'), 60, 1,
  480000000 + i, 110000000 + i, 4032, 3024, 1700000000000 + i, 1 FROM n;
INSERT INTO previews SELECT hash, 320, 25000, 1, received_ms FROM photos;
COMMIT;
)sql",
                     kPhotos);
}

struct Engine {
  qor_testkit::TempDir dir{"qor-reopen-bench"};
  fs::path photos = dir.path() / "Photos";
  fs::path app = dir.path() / "app";
  qor_async::Runtime rt{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<st::EngineState> state;
  fs::path index;

  void make_state() {
    st::EngineStateConfig c;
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
    state = st::EngineState::create(std::move(c));
    state->online().set_parts(st::online::online_parts());
  }

  // The family as the create request makes it, with its index filled.
  void make_family() {
    make_state();
    auto loaded = rt.block_on(st::online::load_device(state));
    must(loaded && *loaded, "keys");
    auto secret = st::online::new_recovery_secret(*state);
    must(secret.has_value(), "recovery secret");
    auto store = state->choose_key_store().store;
    auto kept = rt.block_on(st::online::keep_recovery_pending_reporting(state, store, *secret));
    must(kept && *kept, "pending item");
    fs::create_directories(photos);
    auto made =
        rt.block_on(st::online::make_family(state, (*loaded)->device.keys, secret->family_root_key(),
                                          "The Smiths", "Anna", photos.string()));
    must(made && *made, "family");
    auto library = state->library();
    must(library.has_value(), "library");
    index = library->index_path();
    auto filled = library->with_index(
        [](qor_library::index::Index& ix) { return ix.conn().exec(photos_sql()); });
    must(filled.has_value(), "fill");
  }

  // The engine ends and every handle of the library goes.
  void quit() {
    auto weak = state->library()->downgrade();
    (void)rt.block_on(state->stop_for_quit(std::chrono::milliseconds(3000)));
    state.reset();
    for (int i = 0; i < 4000 && !weak.is_closed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    must(weak.is_closed(), "closing the library");
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Reopen100k(benchmark::State& bench_state) {
  auto& log = qor_testkit::LogCapture::get("qor_api::state");
  Engine engine;
  engine.make_family();
  engine.quit();

  std::map<std::string, std::vector<double>> steps;
  std::vector<double> whole;
  for (auto _ : bench_state) {
    for (int start = 0; start < kStarts; ++start) {
      engine.make_state();
      log.clear();
      const auto t0 = Steady::now();
      auto reopened = engine.rt.block_on(engine.state->reopen_if_configured());
      whole.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      must(reopened && *reopened, "reopen");
      const auto ready = log.with_message(kReady);
      must(ready.size() == 1, "the ready line");
      for (const char* step : kSteps) steps[step].push_back(std::stod(ready[0].fields.at(step)));
      engine.quit();
    }
  }

  // The outside tool opening the same index and reading it.
  const std::string index = engine.index.string();
  std::vector<double> tool;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Steady::now();
    const auto r =
        qor_testkit::run_command("sqlite3 -readonly '" + index + "' 'SELECT count(*) FROM photos'");
    tool.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (r.out != fmt::format("{}\n", kPhotos)) {
      std::fprintf(stderr, "reopen_bench: sqlite3 said [%s] [%s]\n", r.out.c_str(), r.err.c_str());
      std::exit(1);
    }
  }
  const double sqlite3_ms = *std::min_element(tool.begin(), tool.end());
  for (const char* step : kSteps) bench_state.counters[step] = median(steps[step]);
  bench_state.counters["reopen_ms"] = median(whole);
  bench_state.counters["sqlite3_ms"] = sqlite3_ms;
  bench_state.counters["library_open_vs_sqlite3"] = median(steps["library_open_ms"]) / sqlite3_ms;
}

BENCHMARK(BM_Reopen100k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
