// A 1 GiB original fetched whole through the fetch client over the family's
// computers: a Viewer's node asking a Photo home's node serving fetch, both
// on 127.0.0.1, every byte checked against the photo's hash. Reported: MB/s,
// the process's CPU seconds for the fetch, its peak RSS, and the same file
// copied by rsync from an rsync daemon on 127.0.0.1 in the same run, as a
// ratio of the two times (ours over rsync's).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "one_original.hpp"
#include "qor/async/async.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/bench_usage.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/rsync_daemon.hpp"
#include "qor/testkit/run_to_end.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/fetch/fetch.hpp"
#include "qor/transfer/fetch_client/direct_source.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = qor_async::asio;
namespace fc = qor_transfer::fetch_client;
using namespace qor_transfer::fetch;
using namespace std::chrono_literals;
using qor_net::testfamily::TestFamily;
using Steady = std::chrono::steady_clock;

// 1,073,741,824 bytes, or about 1073.7 of the decimal megabytes that the rates below use.
constexpr std::uint64_t kBig = 1ull << 30;

// Ends the whole process, so a run with a failed step can never be reported as a measurement.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "direct_source_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Holds what all iterations share: the file and its hash, made once. The order of the members
// matters, since big is built from dir and so must come after it.
struct Loopback {
  qor_testkit::TempDir dir{"qor-direct-source-bench"};
  fs::path big = dir.path() / "share" / "big.heic";
  Hash32 hash;

  Loopback() {
    fs::create_directories(big.parent_path());
    must(qor_testkit::write_noise_file(big, kBig), "writing the original");
    // The photo's hash from the outside tool, not from our own hashing.
    const auto r = qor_testkit::run_command("b3sum --no-names '" + big.string() + "'");
    // The output may go on after the hash, for instance with a line break, so only the first 64
    // characters are used: 32 bytes as hex digits.
    must(r.status == 0 && r.out.size() >= 64, "b3sum");
    const auto read = Hash32::from_str(r.out.substr(0, 64));
    must(read.has_value(), "b3sum's hash");
    hash = *read;
  }

  // Seconds to fetch the whole original through a fresh client.
  double fetch_once() {
    // Loop, nodes and client are all new in each call, so no connection from an earlier iteration
    // can shorten a later one.
    asio::io_context ioc;
    qor_async::configure_blocking_pool(ioc, 4);
    TestFamily f;
    auto clock = qor_clock::SystemClock::shared();
    double seconds = -1;
    std::uint64_t got = 0;
    bool ended = false;
    auto body = [&]() -> asio::awaitable<void> {
      auto handler = std::make_shared<FetchHandler>(
          std::make_shared<bench::OneOriginal>(big, kBig, hash), clock);
      qor_net::node::Handlers handlers{{qor_net::codes::Alpn::fetch, handler}};
      auto home = co_await qor_net::node::Node::start_with(
          qor_net::testfamily::loopback_node("Photo home", "fetch.range"), std::move(handlers),
          f.home_keys, qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, clock);
      auto viewer = co_await qor_net::node::Node::start_with(
          qor_net::testfamily::loopback_node("Viewer", "fetch.range"), {}, f.viewer_keys,
          qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.viewer))}, clock);
      must(home.has_value() && viewer.has_value(), "the nodes' start");
      // The home's addresses are known only once it has started. They are entered in the viewer's
      // book by hand, under the home's device id, before the client is built.
      for (const auto& a : home->bound_addrs()) {
        viewer->ctx()->addresses.learn(TestFamily::id(f.home), qor_net::endpoint::to_book(a), 2,
                                       clock->wall_ms());
      }
      {
        // The inner block destroys the download and the client before the nodes they work through
        // are shut down.
        auto source =
            fc::DirectSource::build(*viewer, clock, {TestFamily::id(f.home)}, fc::DirectLimits{});
        // Starting and stopping the nodes stays out of the measured time; the request itself and
        // every read up to the end of the stream are in it.
        const auto t0 = Steady::now();
        auto download = co_await source.original(hash, std::nullopt);
        must(download.has_value(), "the request");
        for (;;) {
          auto c = co_await download->first.stream->next();
          must(c.has_value(), "the download");
          // A missing value is a failed download and stops the process above; a value that is
          // empty is the normal end of the stream.
          if (!*c) break;
          got += (*c)->size();
        }
        ended = true;
        seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      }
      (void)co_await viewer->shutdown_within(10s);
      (void)co_await home->shutdown_within(10s);
    };
    const auto end = qor_testkit::run_to_end(ioc, body(), std::chrono::minutes(10));
    must(end.done && !end.failure, "the fetch's run");
    // Both are needed: ended shows that the stream reached its end, and the count that exactly
    // kBig bytes came, so a short download cannot pass as a fast one.
    must(ended && got == kBig, "the whole original");
    return seconds;
  }
};

void BM_OriginalThroughTheClientVsRsync(benchmark::State& state) {
  // Static, so the 1 GiB file is written and hashed once, even if the benchmark function is
  // entered again, and outside the timed part.
  static Loopback b;
  for (auto _ : state) {
    const double cpu0 = qor_testkit::cpu_seconds();
    const double ours = b.fetch_once();
    // Taken before rsync runs. It spans all of fetch_once(), so it includes starting and stopping
    // both nodes, which the seconds in ours leave out.
    const double cpu = qor_testkit::cpu_seconds() - cpu0;
    const auto theirs = qor_testkit::rsync_daemon_copy_seconds(b.big, b.dir.path());
    must(theirs.has_value(), "rsync");
    state.SetIterationTime(ours);
    state.counters["MB_per_s"] = static_cast<double>(kBig) / 1e6 / ours;
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_MiB"] = qor_testkit::peak_rss_mib();
    state.counters["rsync_MB_per_s"] = static_cast<double>(kBig) / 1e6 / *theirs;
    // Below 1 means ours was faster: 2 s against 4 s for rsync gives 0.5.
    state.counters["ratio_time_vs_rsync"] = ours / *theirs;
  }
}
// Manual time makes the library use the seconds set above instead of timing the loop, which would
// add the node setup and the rsync copy. The reported time is the mean of the two iterations,
// while the counters are overwritten and show the last one.
BENCHMARK(BM_OriginalThroughTheClientVsRsync)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace
