// A 1 GiB original fetched by the tests' phone over QUIC on 127.0.0.1 from
// the fetch service (MB/s and CPU seconds), beside rsync fetching the same
// file from an rsync daemon on 127.0.0.1 in the same run, as a ratio of
// the two times (ours over rsync's). And 200-photo timeline pages of a
// 100,000-photo index through the library's source: ms per page (the time
// of one iteration).

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_family.hpp"
#include "one_original.hpp"
#include "qor/async/async.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/session/reader.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/bench_usage.hpp"
#include "qor/testkit/phone/fetch.hpp"
#include "qor/testkit/phone/phone.hpp"
#include "qor/testkit/rsync_daemon.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/fetch/fetch.hpp"
#include "qor/transfer/fetch/library_source.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = qor_async;
namespace asio = qor_async::asio;
namespace ph = qor_testkit::phone;
using namespace qor_transfer::fetch;
using qor_net::testfamily::TestFamily;
using Steady = std::chrono::steady_clock;

// 1,073,741,824 bytes: the size of the file written and also the exact count a fetch must deliver.
constexpr std::uint64_t kBig = 1ull << 30;

// Ends the whole process on failure, so a broken setup or a short transfer never turns into a
// reported time.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fetch_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Fixed keys that differ by n: 1 gives bytes 29, 30, 31 and so on, 2 starts at 58. The cast wraps
// values above 255.
qor_quic::SecretKey quic_key(std::uint8_t n) {
  qor_quic::SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 29 + i);
  return k;
}

// Holds the one file that both sides copy, so the fetch and rsync are measured on the same bytes.
struct Loopback {
  qor_testkit::TempDir dir{"qor-fetch-bench"};
  fs::path big = dir.path() / "share" / "big.heic";

  Loopback() {
    fs::create_directories(big.parent_path());
    must(qor_testkit::write_noise_file(big, kBig), "writing the original");
  }

  // Seconds to fetch the whole original through a fresh session.
  double fetch_once() {
    // Declared first and so destroyed last: the endpoints and tasks below use this context and
    // must not outlive it.
    boost::asio::io_context ioc;
    qa::configure_blocking_pool(ioc, 4);
    TestFamily f;
    qor_net::shared::SharedRecord record{f.record_for(TestFamily::id(f.home))};
    auto clock = qor_clock::SystemClock::shared();
    auto handler =
        std::make_shared<FetchHandler>(std::make_shared<bench::OneOriginal>(big, kBig), clock);
    std::optional<qor_quic::Endpoint> computer;
    std::optional<ph::Phone> phone;
    qa::JoinHandle<void> serving;
    // If the task leaves early, got stays 0 and the check after the loop stops the run before this
    // -1 can be returned.
    double seconds = -1;
    std::uint64_t got = 0;
    // The coroutine reaches its captures through this lambda object, so body has to stay a named
    // local until done is set.
    auto body = [&]() -> asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      qor_quic::EndpointConfig c;
      c.secret_key = quic_key(1);
      c.alpns = {std::string(ph::kFetchAlpn)};
      // Port 0 lets the system pick a free port; the phone learns it from local_addrs.
      c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
      c.clock = clock;
      computer.emplace(qor_quic::Endpoint::bind(ioc.get_executor(), c).value());
      phone.emplace(ph::Phone::make(ioc.get_executor(), quic_key(2), clock).value());
      // Accept and dial need each other to finish, so they are awaited together. Awaiting either
      // one first in this single coroutine would wait forever.
      auto [in, dialled] =
          co_await (computer->accept() && phone->dial(computer->id(), computer->local_addrs(),
                                                      std::string(ph::kFetchAlpn)));
      auto accepted = co_await in->handshake();
      auto conn = accepted->connection;
      auto control = std::move(*co_await dialled->open_bi());
      // The phone must write before the computer accepts: in QUIC the peer learns of a new stream
      // only when something is sent on it. The hello is then read off, so the session's reader
      // starts at the next frame.
      const qor_cbor::Map hello = qor_cbor::Map{}.with(0, 1u);
      (void)co_await qor_net::frame::write_frame(control.send, hello);
      auto theirs = co_await conn.accept_bi();
      (void)co_await qor_net::frame::read_frame(theirs->recv, qor_net::frame::max_frame);
      auto ex = co_await asio::this_coro::executor;
      auto rx = qor_net::session::spawn_reader(ex, std::move(theirs->recv), clock);
      // The session is put together by hand, with the phone's id from the test family as its peer,
      // so no full node is needed on the computer's side.
      qor_net::session::PeerInfo peer;
      peer.device = TestFamily::id(f.phone);
      peer.role_code = 4;
      qor_net::session::Session session(peer, conn, std::move(theirs->send), std::move(rx),
                                        qor_net::codes::Alpn::fetch,
                                        qor_net::codes::PathClass::direct, false, clock);
      // Serves as a task of its own on the same context, so it can answer while this coroutine
      // sends the request and reads.
      serving = qa::spawn(ex, serve(std::move(session), *handler, record));

      // The clock starts after the handshake and the hello, so the time covers the request and the
      // transfer but not the connection setup.
      const auto t0 = Steady::now();
      qor_transfer::fetch_msg::GetBlob ask;
      ask.hash.bytes.fill(7);
      ask.blob = 3;
      auto frame = qor_net::frame::encode_frame(ask.to_map());
      auto s = co_await ph::raw_request(*dialled, *frame, true);
      auto head = co_await qor_net::frame::read_frame(s->recv, qor_net::frame::max_frame);
      if (!head || !*head) co_return;
      std::vector<std::uint8_t> buf(1 << 20);
      for (;;) {
        auto n = co_await s->recv.read_some(buf);
        // An error and the normal end of the stream both leave the loop; the byte count tells them
        // apart afterwards.
        if (!n || !*n) break;
        got += **n;
      }
      seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    };
    bool done = false;
    // The handler sets done whether body returned or threw, so the loop below ends either way and
    // the byte count decides if the run was good.
    boost::asio::co_spawn(ioc, body(), [&](std::exception_ptr) { done = true; });
    while (!done) ioc.run_one();
    must(got == kBig, "the fetch");
    phone->close();
    computer->close();
    serving.abort();
    // The context may have stopped when it ran out of work, and poll does nothing until it is
    // restarted. Up to 50 rounds then let closed connections and the aborted task finish while the
    // locals they refer to still exist.
    ioc.restart();
    for (int i = 0; i < 50 && ioc.poll() > 0; ++i) {
    }
    return seconds;
  }

  // Seconds for rsync to copy the original from a daemon on 127.0.0.1.
  double rsync_once() {
    const auto seconds = qor_testkit::rsync_daemon_copy_seconds(big, dir.path());
    must(seconds.has_value(), "rsync");
    return *seconds;
  }
};

// The static Loopback writes its file once, on first use, outside the timed part. The two
// transfers run in turn, so they do not compete with each other.
void BM_OriginalOverLoopbackVsRsync(benchmark::State& state) {
  static Loopback b;
  for (auto _ : state) {
    // Read around the whole of fetch_once, so the CPU figure includes setup and teardown that the
    // reported time leaves out.
    const double cpu0 = qor_testkit::cpu_seconds();
    const double ours = b.fetch_once();
    const double cpu = qor_testkit::cpu_seconds() - cpu0;
    const double theirs = b.rsync_once();
    state.SetIterationTime(ours);
    // Megabytes are decimal here: the file is about 1073.7 MB, so a fetch of 2 s gives about 537
    // MB/s.
    state.counters["MB_per_s"] = static_cast<double>(kBig) / 1e6 / ours;
    state.counters["cpu_s"] = cpu;
    state.counters["rsync_MB_per_s"] = static_cast<double>(kBig) / 1e6 / theirs;
    // Below 1 means the fetch was faster: 2 s against 4 s gives 0.5.
    state.counters["ratio_time_vs_rsync"] = ours / theirs;
  }
}
// Manual time makes the benchmark report the seconds handed to SetIterationTime; otherwise the
// rsync copy would count as well.
BENCHMARK(BM_OriginalOverLoopbackVsRsync)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

// The album service's stand-in: no albums, version 1.
class NoAlbums final : public AlbumProvider {
 public:
  std::uint64_t version() const override { return 1; }
  SourceResult<std::vector<AlbumItem>> albums() const override { return {}; }
  std::optional<std::vector<std::pair<Hash32, bool>>> album_photos(
      const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::string> albums_of(const Hash32&) const override { return {}; }
  std::optional<GlobeData> globe(const std::optional<PersonId>&) const override {
    return std::nullopt;
  }
};

struct Timeline {
  qor_testkit::TempDir dir{"qor-fetch-timeline-bench"};
  fs::path folder = dir.path() / "Photos";
  std::optional<qor_library::core::Library> library;

  Timeline() {
    qor_record::ids::DeviceId me;
    me.bytes.fill(1);
    const qor_library::qordir::QorPaths paths{folder};
    fs::create_directories(paths.root);
    const auto sfs = qor_files::SafeFs::make(qor_clock::SystemClock::shared());
    must(sfs.write_json(paths.family_json, qor_library::core::bench::bench_family(me)).has_value(),
         "family.json");
    qor_library::core::LibraryConfig config;
    config.photo_folder = folder;
    config.engine_version = "bench";
    config.host = "bench";
    config.device = me;
    config.known = true;
    auto opened = qor_library::core::Library::open_with(std::move(config), {}, false);
    must(opened.has_value(), "open");
    library.emplace(std::move(opened->library));
    // All rows go in through one transaction, which spares a commit per row. A failed upsert
    // returns its error out of both lambdas to the check below.
    auto filled = library->with_index([](qor_library::index::Index& ix) {
      return ix.with_tx([](qor_library::index::Index& tx) -> qor_library::core::Result<void> {
        for (std::uint32_t i = 0; i < 100'000; ++i) {
          qor_library::index::PhotoRow row;
          // Spreads i over the first four hash bytes, lowest first, so each row has its own hash:
          // 258 becomes 2, 1, 0, 0.
          for (int k = 0; k < 4; ++k) row.hash.bytes[k] = static_cast<std::uint8_t>(i >> (8 * k));
          row.size = 1000 + i;
          row.media = 1;
          row.mime = "image/jpeg";
          row.original_name = "IMG.jpg";
          // Photos lie 600,000 ms (ten minutes) apart, so 100,000 of them span about 694 days and
          // no two share a capture time.
          row.capture_ms = 1'600'000'000'000 + std::int64_t{i} * 600'000;
          row.status = 1;
          if (auto w = tx.upsert_photo(row); !w) return w;
        }
        return {};
      });
    });
    must(filled.has_value(), "fill");
  }
};

void BM_TimelinePagesOf200(benchmark::State& state) {
  static Timeline t;
  LibrarySource source(*t.library, std::make_shared<NoAlbums>());
  TimelineQuery q;
  for (auto _ : state) {
    auto page = source.timeline(q, 200);
    must(page.has_value() && page->items.size() == 200, "a page");
    // Each page starts where the last one ended, so the iterations walk down the timeline and do
    // not repeat the first page.
    q.cursor = page->cursor;
  }
}
// 400 pages of 200 take 80,000 of the 100,000 photos, so the walk never reaches the end and the
// check for full pages holds.
BENCHMARK(BM_TimelinePagesOf200)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
