// The globe and the place-name search on a 200,000-photo index whose
// photos stand at 2,000 places (one name cell each) over ten years, with
// the bundled place data: `globe_make` (time, answer bytes), a request that
// finds its kept answer current, and a place-name search over the 200,000
// spots (time, geocoder calls), each beside sqlite3 (-readonly, `.timer
// on`) selecting the same rows of the same file to /dev/null in the same
// run, as ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "family_parts.hpp"
#include "qor/library/core/create.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/search_names.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
namespace sn = qor_state::search_names;
using qor_library::core::Library;
using qor_net::testfamily::TestFamily;
using Steady = std::chrono::steady_clock;

// With 2,000 places this gives 100 photos at each.
constexpr int kPhotos = 200'000;
constexpr int kPlaces = 2'000;
constexpr int kRounds = 5;

// Used for setup and measured steps alike: a failure ends the process before a figure from it can
// be printed.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "globe_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Takes a copy, so the caller's order is kept. The list must not be empty. Five values give the
// one at index 2 after sorting; an even count gives the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The temporary folder is declared first and so destroyed last, after the engine state and the
// library that use files in it.
struct Fixture {
  qor_testkit::TempDir dir{"qor-globe-bench"};
  std::shared_ptr<qor_state::EngineState> state;
  std::optional<Library> library;

  Fixture() {
    auto clock = qor_clock::SystemClock::shared();
    TestFamily fam;
    qor_library::core::LibraryConfig c;
    c.photo_folder = dir.path() / "Photos";
    c.engine_version = "bench";
    c.clock = clock;
    c.host = "bench";
    c.device = TestFamily::id(fam.home);
    auto made = Library::create(std::move(c), qor_state::testing::photo_home_family(), {});
    must(made.has_value(), "library");
    library.emplace(std::move(made->library));
    must(library->scan(qor_library::scan::Scope::all()).has_value(), "scan");

    // Places on a grid over Europe, each far enough from the next to be a
    // name cell of its own; the photos spread over ten years.
    auto w = library->with_index([&](ix::Index& index) {
      // All rows go in as one transaction, which spares a commit for each of the 200,000. The
      // first failing row ends the loop and its error reaches the check below.
      return index.with_tx([&](ix::Index& tx) -> ix::Result<void> {
        for (int i = 0; i < kPhotos; ++i) {
          // Neighbouring rows go to different places: rows 0, 2000 and 4000 all stand at place 0.
          const int place = i % kPlaces;
          ix::PhotoRow row;
          row.hash.bytes.fill(0x5a);
          // The multiplier is odd, so the product modulo 2^32 differs for every i and no two rows
          // share a hash. The low byte comes first: row 1 begins b1 79 37 9e. Bytes after the
          // fifth keep the fill value.
          for (int b = 0; b < 4; ++b)
            row.hash.bytes[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b));
          row.hash.bytes[4] = static_cast<std::uint8_t>(i);
          row.size = 2'000'000;
          row.media = 1;
          row.original_name = "IMG.JPG";
          // The step is 26 minutes 17 seconds; 200,000 of them make about 3,650 days.
          row.capture_ms = 1'420'070'400'000 + static_cast<std::int64_t>(i) * 1'577'000;
          row.capture_offset_min = 60;
          // The grid has 40 rows of 50 columns, in units of 1e-7 degree. Place 1999 is row 39,
          // column 49: latitude 55.6, longitude 24.4. The remainders of i move a photo by at most
          // 10 units, roughly a decimetre, so a place's photos do not all share one exact point.
          row.lat_e7 = static_cast<std::int64_t>((40.0 + (place / 50) * 0.4) * 1e7) + i % 7;
          row.lon_e7 = static_cast<std::int64_t>((-5.0 + (place % 50) * 0.6) * 1e7) + i % 11;
          row.status = ix::photo_status::kHere;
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
    state = qor_state::EngineState::create(std::move(sc));
    // The state and the fixture work on the same library, so a photo the bench adds through the
    // fixture is one the globe has to take in.
    state->set_library(*library);
  }
};

// sqlite3's own timing of one query, median of `rounds` runs.
double sqlite_ms(const Fixture& fx, const std::string& query, int rounds) {
  const auto script = fx.dir.path() / "read.sql";
  {
    // The inner block closes the stream, so the script is fully on disk before sqlite3 reads it.
    std::ofstream out(script);
    // The rows are still read and written out, but only the timer lines come back in the captured
    // output.
    out << ".timer on\n.output /dev/null\n";
    for (int i = 0; i < rounds; ++i) out << query << "\n";
  }
  auto r =
      qor_testkit::run_command("/usr/bin/sqlite3 -readonly '" + fx.library->index_path().string() +
                               "' < '" + script.string() + "'");
  must(r.status == 0, "sqlite3");
  std::vector<double> each;
  // The timer reports seconds, so a line with real 0.250 becomes 250 ms.
  const std::regex real("Run Time: real ([0-9.]+)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), real), end; it != end; ++it)
    each.push_back(std::stod((*it)[1]) * 1e3);
  // One timing per run is required; a missing line would otherwise shift the median or leave it
  // nothing to work on.
  must(static_cast<int>(each.size()) == rounds, "sqlite3 timer");
  return median(each);
}

void BM_GlobeAndPlaceSearch(benchmark::State& st) {
  Fixture fx;
  // Asks for located photos with a capture time, newest first, so sqlite3 does a sort as well as a
  // read.
  const std::string globe_rows =
      "SELECT hash, capture_ms, lat_e7, lon_e7, capture_offset_min FROM photos WHERE status IN "
      "(1, 2, 3) AND capture_ms > 0 AND lat_e7 IS NOT NULL AND lon_e7 IS NOT NULL ORDER BY "
      "capture_ms DESC, hash DESC;";
  // Has no status or time condition and no order, unlike the globe's query.
  const std::string spot_rows =
      "SELECT hash, lat_e7, lon_e7 FROM photos WHERE lat_e7 IS NOT NULL AND lon_e7 IS NOT NULL;";
  auto geo = fx.state->geocoder();
  must(geo.has_value(), "geocoder");
  for (auto _ : st) {
    std::vector<double> make, current, search;
    std::size_t bytes = 0;
    std::uint64_t calls = 0;
    std::size_t found = 0;
    for (int round = 0; round < kRounds; ++round) {
      // One more photo at a place: the globe is built again in full.
      auto added = fx.library->with_index([&](ix::Index& i) {
        ix::PhotoRow row;
        // The hash is new in each round, a0 to a4 repeated, so every round adds a row instead of
        // updating the last one.
        row.hash.bytes.fill(static_cast<std::uint8_t>(0xa0 + round));
        row.size = 1;
        row.media = 1;
        row.original_name = "NEW.JPG";
        // Later than every photo of the fixture, and one millisecond later each round, so the
        // added photo is always the newest.
        row.capture_ms = 1'750'000'000'000 + round;
        row.lat_e7 = 480'000'000;
        row.lon_e7 = 20'000'000;
        row.status = ix::photo_status::kHere;
        return i.upsert_photo(row);
      });
      must(added.has_value(), "new photo");
      // The clock starts after the insert, which is not part of the figure.
      auto t0 = Steady::now();
      auto made = fx.state->globe_make(std::nullopt);
      make.push_back(ms_since(t0));
      must(made.has_value(), "globe_make");
      bytes = made->body->size();

      t0 = Steady::now();
      auto kept = fx.state->globe_current(std::nullopt);
      current.push_back(ms_since(t0));
      // Nothing was written since globe_make, so its answer must still be current. The call must
      // succeed and also find that answer; otherwise the time would belong to another path.
      must(kept && *kept, "globe_current");

      // Reading the spots stays outside the timer: the search figure covers the matching and the
      // name lookups, while sqlite3's covers selecting the spots.
      auto spots = fx.library->with_index([](ix::Index& i) { return i.photo_spots(false); });
      must(spots.has_value(), "spots");
      // Reset each round, so the reported count is that of the last round and not a sum of five.
      calls = 0;
      // Counts each lookup before passing it on. A count near the number of places, not of photos,
      // shows that nearby spots share one lookup.
      const sn::NamesOf names_of = [&](double lat, double lng) {
        ++calls;
        return sn::names_of_spot(**geo, lat, lng);
      };
      t0 = Steady::now();
      found = sn::photos_named(*spots, "", names_of).size();
      search.push_back(ms_since(t0));
    }
    // Runs after the rounds, so sqlite3 reads a file that holds all five added photos: 200,005
    // rows, where the first globe was built from 200,001.
    const double sql_globe = sqlite_ms(fx, globe_rows, kRounds);
    const double sql_spots = sqlite_ms(fx, spot_rows, kRounds);
    std::printf("globe_make %.1f ms (%zu bytes) beside sqlite3 selecting its rows %.1f ms: %.2f\n",
                median(make), bytes, sql_globe, median(make) / sql_globe);
    std::printf("a request finding its answer current %.3f ms\n", median(current));
    std::printf(
        "place-name search over %d spots: %.1f ms, %llu geocoder calls, %zu photos named; "
        "sqlite3 selecting the spots %.1f ms: %.2f\n",
        kPhotos, median(search), static_cast<unsigned long long>(calls), found, sql_spots,
        median(search) / sql_spots);
    st.counters["globe_make_ms"] = median(make);
    st.counters["globe_bytes"] = static_cast<double>(bytes);
    st.counters["current_ms"] = median(current);
    st.counters["search_ms"] = median(search);
    st.counters["geocoder_calls"] = static_cast<double>(calls);
    // Both ratios divide the engine's median by sqlite3's, so 2.0 means twice as long as selecting
    // the rows.
    st.counters["ratio_globe"] = median(make) / sql_globe;
    st.counters["ratio_search"] = median(search) / sql_spots;
  }
}
// One iteration already holds the five rounds that the medians are taken from. Its own time also
// includes the inserts and the sqlite3 runs, so the counters are the figures to compare.
BENCHMARK(BM_GlobeAndPlaceSearch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
