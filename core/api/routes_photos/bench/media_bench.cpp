// The media route through the whole local API on 127.0.0.1.
//
// Original: a 2 GiB original to `curl -o /dev/null`, beside lighttpd serving
// the same file to the same curl and `curl file://` reading it, rounds
// alternating; the medians of MB/s and the ratios, and the peak resident
// memory of this process (which serves the route) and of lighttpd.
//
// Preview burst: 300 preview-320 and 50 preview-1600 GETs at once with
// `curl --parallel`, 200 connections at most (the server closes the oldest
// of more than 256 connections that have not shown the token yet);
// requests per second and the most preview reads seen holding a gate's
// permit at once (the gates allow 24 and 6).
//
//   QOR_BENCH_ORIGINAL_MIB (default 2048)  size of the original
//   QOR_BENCH_ROUNDS       (default 3)     downloads of each kind
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "bench_family.hpp"
#include "qor/api/interface/interface.hpp"
#include "qor/api/ranges/preview_gate.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/runtime.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

// Declared outside the unnamed namespace so that it names the C library's variable, which is
// handed to the spawned server as its environment.
extern char** environ;

namespace {

using namespace qor_api;
namespace fs = std::filesystem;
namespace ix = qor_library::index;
using qor_record::ids::Hash32;

// A variable that is set but empty counts as not set.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// A failed set-up step ends the whole process, since no benchmark can measure anything without it.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "media_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0, which the ratios guard against.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The peak resident memory of a process, in MiB.
double peak_rss_mib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel reports this peak in kB, hence the division by 1024. The 6 skips the label, and
    // atof skips the blanks after it.
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Binding to port 0 lets the system choose. The acceptor closes on return, which frees the port
// for lighttpd to bind.
std::uint16_t free_port() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(
      ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Owns the server process: the constructor starts it and the destructor ends it, so a benchmark
// that returns early leaves none behind.
struct Lighttpd {
  pid_t pid = -1;
  std::uint16_t port = 0;

  explicit Lighttpd(const fs::path& dir, const fs::path& root) {
    port = free_port();
    const auto conf = dir / "lighttpd.conf";
    // The stream is a temporary that closes at the end of the statement, so the settings are on
    // disk before the server starts.
    std::ofstream(conf) << "server.document-root = \"" << root.string() << "\"\n"
                        << "server.bind = \"127.0.0.1\"\n"
                        << "server.port = " << port << "\n"
                        << "server.errorlog = \"" << (dir / "error.log").string() << "\"\n";
    std::string conf_s = conf.string();
    // With -D the server stays in the foreground, so the spawned pid is the server's own and can
    // be signalled and measured.
    std::vector<std::string> args{"lighttpd", "-D", "-f", conf_s};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change until the spawn call is
    // over.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Success means that the process was created, not that it listens yet; the caller has to poll
    // for that.
    if (::posix_spawnp(&pid, "lighttpd", nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Lighttpd() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal. The
    // wait afterwards reaps the child.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The library, engine and running server that both benchmarks share. Member order is part of the
// design: folder is built from dir and paths from folder, so they must stay in this sequence.
struct Bench {
  qor_testkit::TempDir dir{"qor-media-bench"};
  fs::path folder = dir.path() / "Photos";
  qor_library::qordir::QorPaths paths{folder};
  std::optional<qor_library::core::Library> lib;
  std::shared_ptr<qor_state::EngineState> engine;
  qor_async::Runtime rt{{.workers = 2}};
  std::uint16_t port = 0;
  std::shared_ptr<const secrets::Secrets> secrets;
  http::Shutdown stop;
  qor_async::JoinHandle<void> task;
  Hash32 big;
  fs::path big_path = folder / "Anna" / "big.mov";
  // The size in MiB shifted left by 20; the default 2048 gives 2,147,483,648 bytes.
  std::uint64_t big_size = 0;
  std::vector<std::pair<Hash32, std::uint32_t>> previews;

  Bench() {
    fs::create_directories(paths.root);
    qor_library::core::LibraryConfig c;
    c.photo_folder = folder;
    c.engine_version = "bench";
    c.host = "bench";
    c.device.bytes.fill(1);
    c.known = true;
    // The family file has to exist before the library is opened below.
    must(qor_files::SafeFs::make(qor_clock::SystemClock::shared())
             .write_json(paths.family_json, qor_library::core::bench::bench_family(c.device))
             .has_value(),
         "family.json");
    auto opened = qor_library::core::Library::open_with(std::move(c), {}, false);
    must(opened.has_value(), "open");
    lib.emplace(std::move(opened->library));

    // The original: written in 1 MiB pieces of varying bytes.
    big_size = std::stoull(env_or("QOR_BENCH_ORIGINAL_MIB", "2048")) << 20;
    fs::create_directories(big_path.parent_path());
    {
      std::ofstream out(big_path, std::ios::binary);
      std::string piece(1 << 20, '\0');
      for (std::uint64_t at = 0; at < big_size; at += piece.size()) {
        // One byte in every 4096 takes the number of the current piece, so neighbouring pieces
        // differ in each of those blocks at little cost. The value repeats after 256 pieces.
        for (std::size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>(at >> 20);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
      must(out.good(), "the original");
    }
    // A hash of a label, not of the content, which saves reading the large file. The photo row and
    // the file row carry the same value, and that links them.
    big = qor_record::crypto::blake3_256("the big original");
    std::vector<ix::PhotoRow> rows;
    rows.push_back(row_of(big, big_size, "big.mov"));
    // 300 small and 50 large previews of 20 KiB each.
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(20 << 10, 'p') + "\xFF\xD9";
    for (int i = 0; i < 350; ++i) {
      const Hash32 h = qor_record::crypto::blake3_256(fmt::format("photo {}", i));
      // Numbers 0 to 299 get the small size and 300 to 349 the large one, each under a hash of its
      // own.
      const std::uint32_t px = i < 300 ? 320 : 1600;
      previews.emplace_back(h, px);
      rows.push_back(row_of(h, 1000, "p.jpg"));
      const fs::path p = qor_media::previews::preview_path(paths.previews, h, px);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << jpeg;
    }
    // The rows go in through one transaction, and an error from any insert is passed out to must.
    must(lib->with_index([&](ix::Index& i) {
              return i.with_tx([&](ix::Index& tx) -> qor_library::core::Result<void> {
                for (const auto& r : rows) {
                  if (auto w = tx.upsert_photo(r); !w) return w;
                }
                // Only the large original gets a file row; the other photos have just a photo row
                // and a preview file on disk.
                ix::FileRow f;
                f.rel_path = "Anna/big.mov";
                f.area = ix::file_area::kPersonFolder;
                f.size = big_size;
                f.hash = big;
                f.state = ix::file_state::kPresent;
                auto id = tx.insert_file(f);
                if (!id) return std::unexpected(id.error());
                return {};
              });
            })
             .has_value(),
         "rows");

    qor_state::EngineStateConfig ec;
    ec.app_version = "bench";
    ec.app_data = dir.path() / "app";
    engine = qor_state::EngineState::create(std::move(ec));
    engine->set_library(*lib);
    auto iface = interface::LocalInterface::open(rt.executor());
    must(iface.has_value(), "the local interface");
    port = iface->port();
    secrets = iface->secrets();
    // The context must carry the port and secrets of the interface opened above, since media_url
    // builds its links from the same two.
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = secrets;
    cx->port = port;
    server::Router r;
    routes_photos::add_routes(r);
    r.fallback(server::fallback);
    auto api = server::layered(std::move(r).bind({engine, nullptr, nullptr, {}}), cx);
    task = rt.spawn(server::serve(iface->take_listener(), std::move(api), cx, {}, stop));
  }
  ~Bench() {
    // The stop request has to come first, or the wait would never end. The runtime is shut down
    // last because the server task runs on it.
    stop.request();
    task.wait_blocking();
    rt.shutdown(std::chrono::seconds(5));
  }

  static ix::PhotoRow row_of(const Hash32& h, std::uint64_t size, std::string name) {
    ix::PhotoRow row;
    row.hash = h;
    row.size = size;
    row.original_name = std::move(name);
    row.mime = "video/quicktime";
    row.status = ix::photo_status::kHere;
    row.received_ms = 1'700'000'000'000;
    return row;
  }

  std::string media_url(const Hash32& h, std::string_view variant) const {
    // The media secret goes in the query, so a bare URL is enough for curl and no header is
    // needed.
    return fmt::format("http://127.0.0.1:{}/api/v1/media/{}/{}?mt={}", port, h.text(), variant,
                       secrets->media.expose());
  }
};

Bench& bench() {
  // Built at the first call and kept until the process ends, so the large file is written once for
  // both benchmarks.
  static Bench b;
  return b;
}

// MB/s of one curl download to /dev/null; none when it failed or fell short.
std::optional<double> download_mbs(const std::string& url, std::uint64_t size) {
  // With -f an HTTP error gives a non-zero status, and -w prints the size and the seconds that are
  // parsed below. The quotes keep the shell away from the query string.
  const auto r = qor_testkit::run_command(
      "curl -s -f -o /dev/null -w '%{size_download} %{time_total}' '" + url + "'");
  if (r.status != 0) return std::nullopt;
  std::uint64_t got = 0;
  double secs = 0;
  if (std::sscanf(r.out.c_str(), "%lu %lf", &got, &secs) != 2 || got != size || secs <= 0)
    return std::nullopt;
  // Decimal megabytes, unlike the MiB of the size setting: 2048 MiB in 2 seconds is about 1074
  // MB/s.
  return static_cast<double>(size) / 1e6 / secs;
}

void BM_OriginalBesideLighttpdAndFile(benchmark::State& state) {
  auto& b = bench();
  const int rounds = std::atoi(env_or("QOR_BENCH_ROUNDS", "3").c_str());
  Lighttpd light(b.dir.path(), b.folder);
  must(light.pid > 0, "lighttpd");
  const std::string light_url = fmt::format("http://127.0.0.1:{}/Anna/big.mov", light.port);
  // Waits up to about 2 seconds for the server to listen, asking for a single byte each time. The
  // test reads as (!status) == 0, so it holds while curl still fails.
  for (int i = 0;
       i < 100 &&
       !qor_testkit::run_command("curl -s -f -r 0-0 -o /dev/null '" + light_url + "'").status == 0;
       ++i) {
    ::usleep(20000);
  }
  std::vector<double> ours, theirs, file;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto a = download_mbs(b.media_url(b.big, "original"), b.big_size);
      auto l = download_mbs(light_url, b.big_size);
      auto f = download_mbs("file://" + b.big_path.string(), b.big_size);
      // One failed download voids the run, so the three lists keep equal lengths.
      if (!a || !l || !f) {
        state.SkipWithError("a download failed");
        return;
      }
      ours.push_back(*a);
      theirs.push_back(*l);
      file.push_back(*f);
    }
  }
  state.counters["MiB"] = static_cast<double>(b.big_size >> 20);
  state.counters["MBps"] = median(ours);
  state.counters["lighttpd_MBps"] = median(theirs);
  state.counters["curl_file_MBps"] = median(file);
  state.counters["ratio_to_lighttpd"] = median(theirs) > 0 ? median(ours) / median(theirs) : 0;
  state.counters["ratio_to_curl_file"] = median(file) > 0 ? median(ours) / median(file) : 0;
  state.counters["peak_rss_MiB"] = peak_rss_mib("self");
  // Read while light is still alive, because its entry under /proc goes away once the destructor
  // has reaped it.
  state.counters["lighttpd_peak_rss_MiB"] = peak_rss_mib(std::to_string(light.pid));
}
// One iteration is enough, since the rounds are looped inside it.
BENCHMARK(BM_OriginalBesideLighttpdAndFile)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PreviewBurst(benchmark::State& state) {
  auto& b = bench();
  const fs::path list = b.dir.path() / "burst.curl";
  {
    // The inner scope closes the list before curl reads it.
    std::ofstream out(list);
    for (const auto& [h, px] : b.previews) {
      out << "url = \"" << b.media_url(h, px == 320 ? "preview-320" : "preview-1600")
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  std::vector<double> rates;
  // The watching thread writes these two while it runs; they are read only after it has been
  // joined, so they need no atomics.
  std::size_t most_small = 0, most_large = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    // Samples the gates as fast as it can. A short peak between two samples goes unseen, so the
    // counters are the most that was seen and possibly less than the true peak.
    std::thread watch([&] {
      while (!done.load()) {
        most_small = std::max(most_small, ranges::gates().first.held());
        most_large = std::max(most_large, ranges::gates().second.held());
        std::this_thread::yield();
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = qor_testkit::run_command(
        "curl -s -f --parallel --parallel-immediate --parallel-max 200 -K '" + list.string() +
        "' -w '%{http_code}\\n'");
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    // Joined before the checks that may return, because destroying a thread that is still joinable
    // ends the program.
    watch.join();
    std::size_t answered = 0;
    // Each transfer prints its status code on a line of its own, so counting "200" lines counts
    // the successful answers.
    for (std::size_t at = r.out.find("200\n"); at != std::string::npos;
         at = r.out.find("200\n", at + 4)) {
      ++answered;
    }
    if (r.status != 0 || answered != b.previews.size()) {
      std::fprintf(stderr, "media_bench: curl %d, %zu answered 200: %s\n", r.status, answered,
                   r.err.substr(0, 300).c_str());
      state.SkipWithError("the burst did not answer 200 to every request");
      return;
    }
    // Reports the time of the curl run alone; starting and joining the watcher are left out.
    state.SetIterationTime(secs);
    rates.push_back(static_cast<double>(b.previews.size()) / secs);
  }
  state.counters["requests"] = static_cast<double>(b.previews.size());
  state.counters["requests_per_s"] = median(rates);
  state.counters["most_small_reads"] = static_cast<double>(most_small);
  state.counters["most_large_reads"] = static_cast<double>(most_large);
}
// Manual time makes the benchmark use the seconds set in the loop, and the rate shown is the
// median of the five bursts.
BENCHMARK(BM_PreviewBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
