// The status summary on a 200,000-photo index with 10 phones in the
// family, each with its report and photos of its own: p50 and p99 of
// `EngineState::status`, beside sqlite3 (-readonly, `.timer on`) running
// the summary's three index reads (photo totals, per-device totals, the
// missing photos) on the same file in the same run, as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "family_parts.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/library/core/create.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
namespace ev = qor_transfer::backup;
using qor_library::core::Library;
using qor_net::testfamily::TestFamily;
using qor_record::ids::DeviceId;
using Steady = std::chrono::steady_clock;

constexpr int kPhotos = 200'000;
constexpr int kPhones = 10;
// Status calls are split into four batches of 50, but each batch runs the whole sqlite3 script, so
// 200 samples stand beside 800 rounds of the tool.
constexpr int kRounds = 200;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "status_bench: %s failed\n", what);
    std::exit(1);
  }
}

// `dir` is declared first and so destroyed last, after the library and the state that use files in
// it.
struct Fixture {
  qor_testkit::TempDir dir{"qor-status-bench"};
  fs::path folder = dir.path() / "Photos";
  std::shared_ptr<qor_api::events::EventBus> bus;
  std::shared_ptr<qor_state::EngineState> state;
  std::optional<Library> library;

  Fixture() {
    auto clock = qor_clock::SystemClock::shared();
    TestFamily fam;
    std::vector<DeviceId> phones{TestFamily::id(fam.phone)};
    // The family's own phone is the first of the ten; this adds nine more, numbered 0x41 to 0x49.
    for (int i = 1; i < kPhones; ++i)
      phones.push_back(qor_state::testing::add_phone(fam, 0x40 + i, 1));

    qor_library::core::LibraryConfig c;
    c.photo_folder = folder;
    c.engine_version = "bench";
    c.clock = clock;
    c.host = "bench";
    c.device = TestFamily::id(fam.home);
    auto made = Library::create(std::move(c), qor_state::testing::photo_home_family(), {});
    must(made.has_value(), "library");
    library.emplace(std::move(made->library));
    // The scan runs before the rows go in, because no photo files stand behind them.
    must(library->scan(qor_library::scan::Scope::all()).has_value(), "scan");

    // Every phone sent a share of the photos; 1 in 500 is missing.
    auto w = library->with_index([&](ix::Index& index) {
      // All rows go in through one transaction; the first failing upsert ends the loop and then
      // the run.
      return index.with_tx([&](ix::Index& tx) -> ix::Result<void> {
        for (int i = 0; i < kPhotos; ++i) {
          ix::PhotoRow row;
          // The multiplier is odd, so its product modulo 2^32 differs for each i and no upsert
          // replaces an earlier row. For i = 1 the product is 0x9E3779B1, stored low byte first as
          // b1 79 37 9e, followed by 01.
          row.hash.bytes.fill(0x5a);
          for (int b = 0; b < 4; ++b)
            row.hash.bytes[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b));
          row.hash.bytes[4] = static_cast<std::uint8_t>(i);
          row.size = 2'000'000 + i;
          row.source_device = phones[i % kPhones];
          row.source = 1;
          row.media = 1;
          row.mime = "image/jpeg";
          row.original_name = "IMG_" + std::to_string(i) + ".JPG";
          // Captures lie 45 minutes apart, about 17 years in all. The cast is needed: the largest
          // offset, near 5.4e11, does not fit a 32-bit int.
          row.capture_ms = 1'262'304'000'000 + static_cast<std::int64_t>(i) * 2'700'000;
          row.received_ms = 1'700'000'000'000 + i;
          // This marks 400 rows. As 500 is a multiple of 10, they all belong to phones[0], which
          // keeps 19,600 present photos while the others have 20,000 each.
          row.status = i % 500 == 0 ? 3 : 1;
          if (auto r = tx.upsert_photo(row); !r) return r;
        }
        return {};
      });
    });
    must(w.has_value(), "fill");

    qor_state::EngineStateConfig sc;
    sc.clock = clock;
    sc.app_version = "bench";
    sc.computer_name = "Bench";
    bus = std::make_shared<qor_api::events::EventBus>(clock);
    sc.events = bus;
    state = qor_state::EngineState::create(std::move(sc));
    state->set_library(*library);
    qor_state::SharedRecord shared(fam.record_for(TestFamily::id(fam.home)));
    // No node is started; the state gets the family record and the home device's id through parts
    // put together by hand.
    state->set_node(qor_state::NodeParts{std::make_shared<qor_state::testing::IdleRelay>(), shared,
                                         TestFamily::id(fam.home), nullptr});
    auto observer = state->phones().observer(bus, clock);
    std::uint64_t session = 0;
    for (const auto& p : phones) {
      ++session;
      qor_state::phones::PhoneStats s;
      // With 12 to copy and 3 not looked at on each of 10 phones, the total is the 150 that
      // BM_Status checks. Change these figures or kPhones and that check must follow.
      s.to_copy = 12;
      s.not_looked_at = 3;
      (*observer)(ev::BackupEvent{p, session, ev::Opened{}});
      (*observer)(ev::BackupEvent{p, session, ev::Stats{s}});
      (*observer)(ev::BackupEvent{p, session, ev::Closed{.still_to_copy = 12}});
    }
  }
};

// Sorts its own copy, so the caller's samples keep their order. The index is cut down, not
// rounded: for 200 samples p50 reads index 99 and p99 index 197. `v` must not be empty, as size()
// - 1 would wrap.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// sqlite3's own timing of the three reads, summed per round.
std::vector<double> sqlite_rounds(const fs::path& dir, const fs::path& index) {
  // The order matters only in that each round writes all three, since the timings are later summed
  // in threes.
  const char* reads[] = {
      "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM photos WHERE status = 1;",
      "SELECT source_device, COUNT(*), MAX(received_ms) FROM photos WHERE status = 1 AND "
      "source_device IS NOT NULL GROUP BY source_device;",
      "SELECT hash, source_device, capture_ms FROM photos WHERE status = 3 ORDER BY capture_ms "
      "DESC;",
  };
  const auto script = dir / "reads.sql";
  {
    // The inner block closes the stream, so the script is fully written before sqlite3 reads it.
    std::ofstream out(script);
    // The rows are thrown away, but the timer lines must still reach the captured output, where
    // the pattern below looks for them.
    out << ".timer on\n.output /dev/null\n";
    for (int i = 0; i < kRounds; ++i)
      for (const char* r : reads) out << r << "\n";
  }
  auto r = qor_testkit::run_command("/usr/bin/sqlite3 -readonly '" + index.string() + "' < '" +
                                    script.string() + "'");
  must(r.status == 0, "sqlite3");
  std::vector<double> each;
  const std::regex real("Run Time: real ([0-9.]+)");
  // The tool prints seconds; they become microseconds to match the status samples, so 0.000250 is
  // kept as 250.
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), real), end; it != end; ++it)
    each.push_back(std::stod((*it)[1]) * 1e6);
  // 200 rounds of three reads must give 600 timings. A lost line would shift the later groups of
  // three and mix reads of different rounds.
  must(each.size() == 3 * kRounds, "sqlite3 timer");
  std::vector<double> rounds;
  for (std::size_t i = 0; i + 2 < each.size(); i += 3)
    rounds.push_back(each[i] + each[i + 1] + each[i + 2]);
  return rounds;
}

void BM_Status(benchmark::State& st) {
  Fixture fx;
  // This first call is made before any sample is taken, and its checks stop the run if the
  // fixture's photos and phone reports did not show up in the summary.
  auto first = fx.state->status();
  must(first["state"] == "needs_attention", "status");
  must(first["waiting_total"] == 150, "waiting");
  for (auto _ : st) {
    std::vector<double> ours;
    std::vector<double> theirs;
    // Alternated, so that both see the same load.
    for (int batch = 0; batch < 4; ++batch) {
      for (int i = 0; i < kRounds / 4; ++i) {
        const auto t0 = Steady::now();
        // The returned summary is a temporary, so freeing it falls inside the timed span as well.
        benchmark::DoNotOptimize(fx.state->status());
        ours.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
      }
      // Each batch starts a new sqlite3 process, but only the tool's own per-statement times are
      // kept, so its start is not counted.
      auto s = sqlite_rounds(fx.dir.path(), fx.library->index_path());
      theirs.insert(theirs.end(), s.begin(), s.end());
    }
    std::printf("%-10s %10s %10s %12s %12s %8s\n", "", "p50 us", "p99 us", "sqlite3 p50",
                "sqlite3 p99", "ratio");
    std::printf("%-10s %10.0f %10.0f %12.0f %12.0f %8.2f\n", "status", pct(ours, 0.5),
                pct(ours, 0.99), pct(theirs, 0.5), pct(theirs, 0.99),
                pct(ours, 0.5) / pct(theirs, 0.5));
    st.counters["status_p50_us"] = pct(ours, 0.5);
    st.counters["status_p99_us"] = pct(ours, 0.99);
    st.counters["sqlite3_p50_us"] = pct(theirs, 0.5);
    // Below 1 means that the median status call took less time than the three bare reads together.
    st.counters["ratio_p50"] = pct(ours, 0.5) / pct(theirs, 0.5);
  }
}
// One iteration already holds all four batches. The benchmark's own time covers the sqlite3 runs
// too, so the counters carry the result.
BENCHMARK(BM_Status)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
