// The photo list over 200,000 photos through every layer on loopback: the
// first page, a page behind a cursor 150,000 photos deep, and one person's
// photos of two years. p50 and p95 of fresh answers, each beside sqlite3
// (-readonly, `.timer on`) running that page's query alone on the same
// index file in the same run, as a ratio. The calendar and the whole hash
// list are timed too.
#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench_family.hpp"
#include "qor/api/interface/interface.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/runtime.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
using namespace qor_api;
using qor_library::core::Library;
using Steady = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr int kPhotos = 200'000;
constexpr int kRounds = 40;

// Guards each setup step and request. Unlike assert it also works in builds with NDEBUG, so a
// failed step ends the run with status 1 instead of yielding times of something that did not
// happen.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "photos_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::string hex(const qor_record::ids::Hash32& h) { return h.text(); }

// A library on disk with all rows put straight into its index; no image files are written. `rows`
// keeps a copy in the list's own order, so that a cursor at a chosen depth can be read off by
// position.
struct Fixture {
  // Declared first because `folder` is built from its path, and destroyed last, after the library
  // that lives inside it.
  qor_testkit::TempDir dir{"qor-photos-bench"};
  fs::path folder = dir.path() / "Photos";
  std::optional<Library> library;
  std::vector<ix::PhotoRow> rows;
  qor_record::ids::PersonId anna;

  Fixture() {
    auto clock = qor_clock::SystemClock::shared();
    // The same device id goes into the family file and into the library's config below.
    qor_record::ids::DeviceId me;
    me.bytes.fill(1);
    qor_library::qordir::QorPaths paths{folder};
    fs::create_directories(paths.root);
    auto f = qor_library::core::bench::bench_family(me);
    // The family file has to be on disk before the library is opened on this folder.
    must(qor_files::SafeFs::make(clock).write_json(paths.family_json, f).has_value(),
         "family.json");
    qor_library::core::LibraryConfig c;
    c.photo_folder = folder;
    c.engine_version = "bench";
    c.host = "bench";
    c.device = me;
    c.known = true;
    auto opened = Library::open_with(std::move(c), {}, false);
    must(opened.has_value(), "open");
    library.emplace(std::move(opened->library));

    // Anna is people[0], both filled with 3, so the photos with i % 4 == 0 are hers: 50,000 of the
    // 200,000. The person id in the SQL below spells out the same bytes.
    anna.bytes.fill(3);
    std::vector<qor_record::ids::PersonId> people(4);
    for (int i = 0; i < 4; ++i) people[i].bytes.fill(static_cast<std::uint8_t>(3 + i));
    rows.reserve(kPhotos);
    for (int i = 0; i < kPhotos; ++i) {
      ix::PhotoRow row;
      row.hash.bytes.fill(0x5a);
      // The multiplier is odd, so the product modulo 2^32 differs for every i and no two rows
      // share a hash, while neighbours in time lie far apart in hash order. For i = 1 the first
      // bytes are b1 79 37 9e, then 01, then 5a to the end.
      for (int b = 0; b < 4; ++b)
        row.hash.bytes[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b));
      row.hash.bytes[4] = static_cast<std::uint8_t>(i);
      row.size = 2'000'000 + i;
      row.person = people[i % 4];
      row.media = 1;
      row.mime = "image/jpeg";
      row.original_name = "IMG_" + std::to_string(i) + ".JPG";
      // One photo every ~45 minutes from 2010 on.
      const std::int64_t ms = 1'262'304'000'000 + static_cast<std::int64_t>(i) * 2'700'000;
      row.capture_ms = ms;
      const std::time_t t = ms / 1000;
      // The local time is the UTC time as text: i = 1 gives 2010-01-01T00:45:00. Its first ten
      // characters are what the date filter in the SQL compares.
      std::tm tm{};
      gmtime_r(&t, &tm);
      char local[32];
      std::strftime(local, sizeof local, "%Y-%m-%dT%H:%M:%S", &tm);
      row.capture_local = local;
      row.received_ms = 1;
      row.status = 1;
      rows.push_back(std::move(row));
    }
    auto w = library->with_index([&](ix::Index& index) {
      // One transaction spans all rows, as a commit per row would dominate the setup. The first
      // row that fails ends the fill with its error.
      return index.with_tx([&](ix::Index& tx) -> ix::Result<void> {
        for (const auto& row : rows) {
          if (auto r = tx.upsert_photo(row); !r) return r;
        }
        return {};
      });
    });
    must(w.has_value(), "fill");
    // Newest first, with the hash deciding between equal times, just as the SQL below orders.
    // Position n is therefore the row that n others precede in the unfiltered list.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return std::tie(*a.capture_ms, a.hash) > std::tie(*b.capture_ms, b.hash);
    });
  }
};

// Runs the photo routes on a real loopback listener, with the token and port that a client needs
// to get in.
struct Served {
  qor_async::Runtime rt{{}};
  std::uint16_t port = 0;
  std::string token;
  http::Shutdown stop;
  qor_async::JoinHandle<void> task;
  std::shared_ptr<qor_state::EngineState> engine;

  explicit Served(const Library& library) {
    qor_state::EngineStateConfig c;
    c.clock = qor_clock::SystemClock::shared();
    c.app_version = "bench";
    engine = qor_state::EngineState::create(std::move(c));
    engine->set_library(library);
    auto iface = interface::LocalInterface::open(rt.executor());
    must(iface.has_value(), "interface");
    port = iface->port();
    token = std::string(iface->secrets()->api.expose());
    // The context holds the same secrets the token was read from and the port that get() names in
    // its Host header, so the requests pass the checks.
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = iface->secrets();
    cx->port = port;
    server::Router r;
    routes_photos::add_routes(r);
    r.fallback(server::fallback);
    // Log lines are dropped, so writing them does not count towards the times.
    request_log::LogOptions log{.writer = [](request_log::Level, std::string_view) {}};
    auto api =
        server::layered(std::move(r).bind({engine, nullptr, nullptr, {}}), cx, std::move(log));
    task = rt.spawn(server::serve(iface->take_listener(), std::move(api), cx, {}, stop));
  }
  ~Served() {
    // The order matters: the serving task ends only once asked to stop, and it needs the runtime
    // alive until it has finished.
    stop.request();
    if (task.valid()) task.wait_blocking();
    rt.shutdown(std::chrono::seconds(5));
  }

  // Microseconds of one request on its own connection.
  double get(const std::string& target) {
    // The clock covers connecting, sending and reading to the end, none of which sqlite3's own
    // timer sees; the ratio includes that cost.
    const auto t0 = Steady::now();
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    std::string raw;
    boost::system::error_code ec;
    // "Connection: close" makes the server end the stream, so the read normally finishes with end
    // of file in `ec`. That is expected here, and the status below decides instead.
    asio::read(sock, asio::dynamic_buffer(raw), ec);
    // "HTTP/1.1 " is nine characters long, so the status code starts at offset 9.
    must(raw.compare(9, 3, "200") == 0, target.c_str());
    return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
  }
};

// Takes a copy to sort, leaving the caller's order alone. The position is rounded down: of 40
// times, p50 is index 19 and p95 index 37. `v` must not be empty.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// sqlite3's own timing of `sql` run `kRounds` times on the same file.
std::vector<double> sqlite_times(const fs::path& dir, const fs::path& index,
                                 const std::string& sql) {
  const auto script = dir / "page.sql";
  {
    // The inner block closes the file, so the whole script is on disk before sqlite3 reads it.
    // Result rows go to /dev/null; the timer lines are what gets parsed.
    std::ofstream out(script);
    out << ".timer on\n.output /dev/null\n";
    for (int i = 0; i < kRounds; ++i) out << sql << "\n";
  }
  auto r = qor_testkit::run_command("/usr/bin/sqlite3 -readonly '" + index.string() + "' < '" +
                                    script.string() + "'");
  must(r.status == 0, "sqlite3");
  std::vector<double> times;
  const std::regex real("Run Time: real ([0-9.]+)");
  // sqlite3 reports seconds: "real 0.012" becomes 12,000 microseconds.
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), real), end; it != end; ++it)
    times.push_back(std::stod((*it)[1]) * 1e6);
  must(!times.empty(), "sqlite3 timer");
  return times;
}

void BM_PhotoList(benchmark::State& st) {
  Fixture fx;
  // Declared after the fixture, so the server stops before the library and its folder go away.
  Served api(*fx.library);
  const fs::path index = qor_library::qordir::QorPaths{fx.folder}.index;
  // Row 150,000 from the newest is i = 49,999, taken on 2014-04-12 at 11:15 UTC. The cursor is its
  // time and hash, "1397301300000-" and the hex, and the SQL takes rows strictly below that pair.
  const auto& deep = fx.rows[150'000];
  const std::string cursor = std::to_string(*deep.capture_ms) + "-" + hex(deep.hash);
  const std::string person = fx.anna.text();
  const std::string order = " ORDER BY coalesce(capture_ms, 0) DESC, hash DESC LIMIT 100";
  const std::string cols =
      "SELECT hash, size, person, capture_ms, capture_local, width, height FROM photos";
  struct Case {
    const char* name;
    std::string target;
    std::string sql;
  };
  // Target and SQL of a case must ask for the same page, so change them together. The cases
  // without a cursor also count and sum all matches. The last one matches 5,840 photos: 730 days
  // with 32 photos each, a quarter of them Anna's.
  const std::vector<Case> cases{
      {"first page", "/api/v1/photos",
       cols + " WHERE status = 1" + order +
           "; SELECT count(*), sum(size) FROM photos WHERE status = 1;"},
      {"deep cursor", "/api/v1/photos?cursor=" + cursor,
       cols + " WHERE status = 1 AND (coalesce(capture_ms, 0), hash) < (" +
           std::to_string(*deep.capture_ms) + ", x'" + hex(deep.hash) + "')" + order + ";"},
      {"person and dates",
       "/api/v1/photos?person=" + person + "&from_date=2013-01-01&to_date=2014-12-31",
       cols +
           " WHERE status = 1 AND person = x'03030303030303030303030303030303' AND "
           "substr(capture_local, 1, 10) BETWEEN '2013-01-01' AND '2014-12-31'" +
           order +
           "; SELECT count(*), sum(size) FROM photos WHERE status = 1 AND person = "
           "x'03030303030303030303030303030303' AND substr(capture_local, 1, 10) BETWEEN "
           "'2013-01-01' AND '2014-12-31';"},
  };
  for (auto _ : st) {
    std::printf("%-18s %10s %10s %12s %12s %8s\n", "page", "api p50", "api p95", "sqlite3 p50",
                "sqlite3 p95", "ratio");
    for (const auto& c : cases) {
      std::vector<double> ours;
      // The first request is left out of the times, so one-off costs do not land in p95.
      api.get(c.target);  // warm
      for (int i = 0; i < kRounds; ++i) ours.push_back(api.get(c.target));
      const auto theirs = sqlite_times(fx.dir.path(), index, c.sql);
      std::printf("%-18s %8.0fus %8.0fus %10.0fus %10.0fus %7.2fx\n", c.name, pct(ours, 0.5),
                  pct(ours, 0.95), pct(theirs, 0.5), pct(theirs, 0.95),
                  pct(ours, 0.5) / pct(theirs, 0.5));
    }
    // Five rounds suffice for a median: p50 is index 2, the third smallest.
    std::vector<double> cal, hashes;
    for (int i = 0; i < 5; ++i) {
      cal.push_back(api.get("/api/v1/photos/calendar"));
      hashes.push_back(api.get("/api/v1/photos/hashes"));
    }
    std::printf("calendar p50 %.0fus; 100,000-hash list p50 %.0fus\n", pct(cal, 0.5),
                pct(hashes, 0.5));
  }
}
// The function repeats its requests itself. With a free iteration count the library could call it
// several times, filling a new index each time.
BENCHMARK(BM_PhotoList)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
