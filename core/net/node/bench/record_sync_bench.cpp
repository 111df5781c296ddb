// Replicating a large record between two nodes on 127.0.0.1: a Mirror
// that holds only the family's membership entries dials the Photo home,
// whose record folder holds 100,000 entries more (the real rules), and
// runs `sync_record_with` with no live phase, storing what it takes in a
// fresh record folder of its own (its appends and their flushes count). Beside it, in the same run,
// the bound any replication meets: opening the Photo home's record folder
// (`DirStorage::open` and `FamilyRecord::open`: reading, signature checks
// and the fold) of the same entries. Reports both in entries per second
// and the ratio of the first to the second.
//
// QOR_BENCH_ENTRIES overrides the number of entries (a quick look).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace asio = qor_async::asio;
using namespace qor_net;
using testfamily::TestFamily;
using Clock = std::chrono::steady_clock;

node::NetConfig loopback(std::string name) {
  auto c = node::NetConfig::computer(1, std::move(name));
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  return c;
}

std::size_t entry_count() {
  if (const char* n = std::getenv("QOR_BENCH_ENTRIES")) return std::stoul(n);
  return 100'000;
}

struct Bench {
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
  qor_testkit::TempDir dir{"qor-record-sync-bench"};
  const std::string folder = (dir.path() / "record").string();
  const std::size_t n = entry_count();
  // The chains before the bulk: what the Mirror starts from each time.
  std::vector<std::pair<qor_record::ids::DeviceId, std::vector<qor_record::entry::Entry>>>
      membership = f.chains();
  std::optional<node::Node> home;
  int rounds = 0;

  template <class T>
  T run(asio::awaitable<T> a) {
    auto r = rt.spawn(std::move(a)).wait_blocking();
    if (!r) std::abort();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  Bench() {
    f.bulk(f.home, n);
    auto opened = qor_record::store::DirStorage::open(folder, f.genesis->family(),
                                                      TestFamily::id(f.home), *clock);
    if (!opened) std::abort();
    auto record = f.record_for(TestFamily::id(f.home), std::move(opened->storage));
    auto h = run(node::Node::start_with(loopback("home"), {}, f.home_keys,
                                        shared::SharedRecord{std::move(record)}, clock));
    if (!h) std::abort();
    home.emplace(std::move(*h));
  }
  ~Bench() { (void)run(home->shutdown_within(std::chrono::seconds(5))); }

  // One replication into a fresh Mirror; its duration.
  std::chrono::nanoseconds replicate_once() {
    const std::string mirror_folder =
        (dir.path() / ("mirror-" + std::to_string(rounds++))).string();
    auto opened = qor_record::store::DirStorage::open(mirror_folder, f.genesis->family(),
                                                      TestFamily::id(f.mirror), *clock);
    if (!opened) std::abort();
    auto record = qor_record::record::FamilyRecord::make(f.identity(TestFamily::id(f.mirror)),
                                                         std::move(opened->storage));
    for (const auto& [author, chain] : membership) {
      std::vector<std::vector<std::uint8_t>> bytes;
      for (const auto& e : chain) bytes.emplace_back(e.bytes().begin(), e.bytes().end());
      record.receive(author, bytes, std::nullopt, clock->wall_ms());
    }
    auto m = run(node::Node::start_with(loopback("mirror"), {}, f.mirror_keys,
                                        shared::SharedRecord{std::move(record)}, clock));
    if (!m) std::abort();
    for (const auto& a : home->bound_addrs()) {
      m->ctx()->addresses.learn(TestFamily::id(f.home), endpoint::to_book(a), 2, clock->wall_ms());
    }
    const auto t0 = Clock::now();
    auto report = run(m->sync_record_with(TestFamily::id(f.home), std::chrono::nanoseconds(0)));
    const auto took = Clock::now() - t0;
    if (!report || report->received.stored != n) std::abort();
    (void)run(m->shutdown_within(std::chrono::seconds(5)));
    return took;
  }

  // One open of the Photo home's record folder; its duration.
  std::chrono::nanoseconds open_once() {
    const auto t0 = Clock::now();
    auto opened = qor_record::store::DirStorage::open(folder, f.genesis->family(),
                                                      TestFamily::id(f.home), *clock);
    if (!opened) std::abort();
    auto record = qor_record::record::FamilyRecord::open(
        f.identity(TestFamily::id(f.home)), std::move(opened->storage), std::move(opened->loaded),
        clock->wall_ms());
    const auto took = Clock::now() - t0;
    benchmark::DoNotOptimize(record.summary());
    return took;
  }
};

void BM_ReplicateBesideRecordOpen(benchmark::State& state) {
  static Bench b;
  std::chrono::nanoseconds sync{0}, open{0};
  for (auto _ : state) {
    // Alternated, so that the load of the machine falls on both alike.
    sync += b.replicate_once();
    open += b.open_once();
  }
  const double entries = static_cast<double>(b.n) * static_cast<double>(state.iterations());
  const double sync_s = std::chrono::duration<double>(sync).count();
  const double open_s = std::chrono::duration<double>(open).count();
  state.counters["sync_entries_per_s"] = sync_s > 0 ? entries / sync_s : 0;
  state.counters["open_entries_per_s"] = open_s > 0 ? entries / open_s : 0;
  // Replication's rate as a share of the record open's.
  state.counters["ratio"] = sync_s > 0 ? open_s / sync_s : 0;
}
BENCHMARK(BM_ReplicateBesideRecordOpen)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
