// The whole-record copy of a large record on 127.0.0.1: a Photo home's
// node, whose record folder holds 100,000 entries more than the family's
// membership (the real rules), dials a recovery listener and runs one
// record round; the listener takes the whole copy (`take_everything`) and
// the restore turns it into a record in memory (`into_record`). Beside it,
// in the same run, the bound any copy meets: opening the Photo home's
// record folder (`DirStorage::open` and `FamilyRecord::open`: reading,
// signature checks and the fold) of the same entries. Reports both in
// entries per second and the ratio of the first to the second.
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
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/recover/listener.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace asio = qor_async::asio;
using namespace qor_net;
using testfamily::TestFamily;
using Clock = std::chrono::steady_clock;
using Sent = std::expected<recordsync::RecordSyncReport, error::NetError>;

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

// The sender's side: one record round over a dialled session.
asio::awaitable<Sent> send_whole(std::shared_ptr<node::NodeCtx> ctx, qor_record::ids::DeviceId to,
                                 shared::SharedRecord record, qor_clock::SharedClock clock,
                                 qor_record::ids::DeviceId own) {
  auto s = co_await session::dial(*ctx, to, codes::Alpn::record);
  if (!s) co_return std::unexpected(std::move(s.error()));
  recordsync::RecordExchange ex(std::make_unique<recordsync::SessionPort>(std::move(*s)),
                                std::move(record), std::move(clock), own);
  auto r = co_await ex.first_round();
  if (!r) {
    co_await recordsync::RecordExchange::fail(std::move(ex), r.error().error_code());
    co_return std::unexpected(std::move(r.error()));
  }
  co_return co_await recordsync::RecordExchange::finish(std::move(ex));
}

struct Bench {
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
  qor_testkit::TempDir dir{"qor-record-copy-bench"};
  const std::string folder = (dir.path() / "record").string();
  const std::size_t n = entry_count();
  const qor_crypto::device::SharedDeviceKeys me_keys = testfamily::device_keys(0x71);
  const qor_record::ids::DeviceId me = TestFamily::id(me_keys->signing_key());
  std::optional<shared::SharedRecord> home_record;
  std::optional<node::Node> home;
  std::optional<recover::RecoveryListener> listener;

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
    home_record.emplace(f.record_for(TestFamily::id(f.home), std::move(opened->storage)));
    auto h = run(node::Node::start_with(loopback("home"), {}, f.home_keys, *home_record, clock));
    if (!h) std::abort();
    home.emplace(std::move(*h));

    recover::RecoveryConfig c;
    c.family = f.genesis->family();
    c.root = f.root.public_key();
    c.own_cert = f.cert(f.root, me_keys->signing_key(), testfamily::kPhotoHome);
    c.keys = me_keys;
    c.clock = clock;
    c.net = loopback("restoring");
    auto l = run(recover::RecoveryListener::bind(std::move(c)));
    if (!l) std::abort();
    listener.emplace(std::move(*l));
    for (const auto& a : listener->bound_addrs()) {
      std::lock_guard lock(home->ctx()->addresses_mu);
      home->ctx()->addresses.learn(me, endpoint::to_book(a), 2, clock->wall_ms());
    }
  }
  ~Bench() {
    run(recover::RecoveryListener::close(std::move(*listener)));
    (void)run(home->shutdown_within(std::chrono::seconds(5)));
  }

  // One whole copy taken and turned into a record; its duration. The
  // closing round that follows is not counted.
  std::chrono::nanoseconds copy_once() {
    const auto t0 = Clock::now();
    auto sending =
        rt.spawn(send_whole(home->ctx(), me, *home_record, clock, TestFamily::id(f.home)));
    auto copy = run(listener->next_copy());
    if (!copy) std::abort();
    auto record =
        copy->into_record(std::make_unique<qor_record::store::MemoryStorage>(), me, *clock);
    const auto took = Clock::now() - t0;
    if (!record || record->chains().at(TestFamily::id(f.home)).size() < n) std::abort();
    auto done = run(recover::RecordCopy::finish(
        std::move(*copy), shared::SharedRecord{std::move(*record)}, clock, me));
    auto sent = sending.wait_blocking();
    if (!done || !sent || !*sent) std::abort();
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

void BM_WholeCopyBesideRecordOpen(benchmark::State& state) {
  static Bench b;
  std::chrono::nanoseconds copy{0}, open{0};
  for (auto _ : state) {
    // Alternated, so that the load of the machine falls on both alike.
    copy += b.copy_once();
    open += b.open_once();
  }
  const double entries = static_cast<double>(b.n) * static_cast<double>(state.iterations());
  const double copy_s = std::chrono::duration<double>(copy).count();
  const double open_s = std::chrono::duration<double>(open).count();
  state.counters["copy_entries_per_s"] = copy_s > 0 ? entries / copy_s : 0;
  state.counters["open_entries_per_s"] = open_s > 0 ? entries / open_s : 0;
  // The copy's rate as a share of the record open's.
  state.counters["ratio"] = copy_s > 0 ? open_s / copy_s : 0;
}
BENCHMARK(BM_WholeCopyBesideRecordOpen)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
