// An original opened on a Viewer that only its Photo home holds: fetched on
// demand through the fetch client from the Photo home's node, both on
// 127.0.0.1, into the part file, checked and moved into the cache of opened
// originals. Reported: MB/s, the same file copied by `cp` on the same disk
// and flushed with `sync` (as the part file is flushed before it is kept)
// in the same run, the ratio of the two times (ours over cp's), and the
// process's peak RSS, which stays flat however large the original: it is
// written chunk by chunk, never held whole.
//
//   QOR_BENCH_ON_DEMAND_MIB (default 2048)  size of the original

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_family.hpp"
#include "one_original.hpp"
#include "qor/async/runtime.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/roles/viewer/on_demand.hpp"
#include "qor/roles/viewer/photo_home_source.hpp"
#include "qor/testkit/bench_usage.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/fetch/fetch.hpp"

namespace {

namespace fs = std::filesystem;
namespace cv = qor_roles::viewer;
using namespace std::chrono_literals;
using qor_library::core::Library;
using qor_net::node::Node;
using qor_net::testfamily::TestFamily;
using qor_record::ids::Hash32;
using Steady = std::chrono::steady_clock;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "on_demand_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::uint64_t original_bytes() {
  const char* mib = std::getenv("QOR_BENCH_ON_DEMAND_MIB");
  const std::uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 2048;
  return (n == 0 ? 1 : n) << 20;
}

struct Loopback {
  std::uint64_t size = original_bytes();
  qor_testkit::TempDir dir{"qor-on-demand-bench"};
  fs::path big = dir.path() / "Home" / "big.heic";
  fs::path viewer_folder = dir.path() / "Viewer";
  Hash32 hash;
  TestFamily family;
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
  qor_async::Runtime rt{{.workers = 2}};
  std::optional<Library> viewer;
  std::optional<Node> home_node;
  std::optional<Node> viewer_node;
  cv::ViewerLive live;

  Loopback() {
    fs::create_directories(big.parent_path());
    must(qor_testkit::write_noise_file(big, size), "writing the original");
    // The photo's hash from the outside tool, not from our own hashing.
    const auto r = qor_testkit::run_command("b3sum --no-names '" + big.string() + "'");
    must(r.status == 0 && r.out.size() >= 64, "b3sum");
    const auto read = Hash32::from_str(r.out.substr(0, 64));
    must(read.has_value(), "b3sum's hash");
    hash = *read;
    open_viewer();
    start_nodes();
  }

  ~Loopback() {
    for (auto* n : {&viewer_node, &home_node}) {
      if (*n) (void)rt.block_on((*n)->shutdown_within(10s));
    }
    viewer_node.reset();
    home_node.reset();
    rt.shutdown(5s);
  }

  // The Viewer's library, whose catalogue has the photo as held elsewhere.
  void open_viewer() {
    const qor_library::qordir::QorPaths paths{viewer_folder};
    fs::create_directories(paths.root);
    qor_library::core::LibraryConfig c;
    c.photo_folder = viewer_folder;
    c.engine_version = "bench";
    c.host = "bench";
    c.device = TestFamily::id(family.viewer);
    c.known = true;
    auto f = qor_library::core::bench::bench_family(c.device);
    f.role = "viewer";
    must(qor_files::SafeFs::make(clock).write_json(paths.family_json, f).has_value(),
         "family.json");
    auto opened = Library::open_with(std::move(c), {}, false);
    must(opened.has_value(), "the Viewer's library");
    viewer.emplace(std::move(opened->library));
    qor_library::index::PhotoRow row;
    row.hash = hash;
    row.size = size;
    row.original_name = "IMG_0001.HEIC";
    row.mime = "image/heic";
    row.status = qor_library::index::photo_status::kElsewhere;
    must(viewer->with_index([&](qor_library::index::Index& ix) { return ix.upsert_photo(row); })
             .has_value(),
         "the catalogue's row");
  }

  void start_nodes() {
    using namespace qor_transfer::fetch;
    auto handler = std::make_shared<FetchHandler>(
        std::make_shared<bench::OneOriginal>(big, size, hash), clock);
    qor_net::node::Handlers handlers{{qor_net::codes::Alpn::fetch, handler}};
    auto h = rt.block_on(Node::start_with(
        qor_net::testfamily::loopback_node("Photo home", "fetch.range"), std::move(handlers),
        family.home_keys,
        qor_net::shared::SharedRecord{family.record_for(TestFamily::id(family.home))}, clock));
    auto v = rt.block_on(Node::start_with(
        qor_net::testfamily::loopback_node("Viewer", "fetch.range"), {}, family.viewer_keys,
        qor_net::shared::SharedRecord{family.record_for(TestFamily::id(family.viewer))}, clock));
    must(h && *h && v && *v, "the nodes' start");
    home_node.emplace(std::move(**h));
    viewer_node.emplace(std::move(**v));
    for (const auto& a : home_node->bound_addrs()) {
      viewer_node->ctx()->addresses.learn(TestFamily::id(family.home),
                                          qor_net::endpoint::to_book(a), 2, clock->wall_ms());
    }
  }

  // Seconds to open the original on the Viewer; the cached copy goes after.
  double fetch_once() {
    cv::OnDemand handles(*viewer);
    handles.photo_home_source = [node = *viewer_node, clock = clock] {
      return cv::photo_home_source(node, clock);
    };
    handles.live = live;
    handles.clock = clock;
    handles.device = TestFamily::id(family.viewer);
    const auto t0 = Steady::now();
    auto got = rt.block_on(cv::fetch_original(handles, hash));
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    must(got && got->has_value(), "the fetch");
    must(fs::file_size(**got) == size, "the whole original");
    fs::remove(**got);
    return seconds;
  }

  // Seconds for cp to copy the same file on the same disk, flushed.
  double cp_once() {
    const fs::path copy = dir.path() / "cp-copy.heic";
    const auto t0 = Steady::now();
    const auto r = qor_testkit::run_command("cp '" + big.string() + "' '" + copy.string() +
                                            "' && sync '" + copy.string() + "'");
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    must(r.status == 0, "cp");
    fs::remove(copy);
    return seconds;
  }
};

void BM_OriginalOnDemandVsCp(benchmark::State& state) {
  static Loopback b;
  for (auto _ : state) {
    const double ours = b.fetch_once();
    const double theirs = b.cp_once();
    state.SetIterationTime(ours);
    state.counters["MB_per_s"] = static_cast<double>(b.size) / 1e6 / ours;
    state.counters["cp_MB_per_s"] = static_cast<double>(b.size) / 1e6 / theirs;
    state.counters["ratio_time_vs_cp"] = ours / theirs;
    state.counters["peak_rss_MiB"] = qor_testkit::peak_rss_mib();
  }
}
BENCHMARK(BM_OriginalOnDemandVsCp)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
