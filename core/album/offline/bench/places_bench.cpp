// The geocoder's costs beside an outside tool on the same input in the same
// run: loading the carried documents against Node parsing the same eight
// files with JSON.parse, and the journey's lookups against the oracle's
// country test (d3-geo) over the same points.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

#include "qor/album/offline/offline.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using qor_album::offline::OfflineGeo;

// Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB. It is the peak of the whole
// process so far, not of one benchmark.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Seconds Node takes to JSON.parse the eight documents, read beforehand.
double node_parse_seconds() {
  // With `node -e` there is no script path, so argv[1] is the directory given after the script.
  // The clock counts nanoseconds, hence the division by 1e9.
  const std::string script =
      "const fs=require('fs'),p=require('path'),d=process.argv[1];"
      "const names=['world.json','cities.json','outlines.json','us-states.json','bounds.json',"
      "'admin1.json','small-towns.json','known-places.json'];"
      "const texts=names.map(n=>fs.readFileSync(p.join(d,n),'utf8'));"
      "const t=process.hrtime.bigint();for(const s of texts)JSON.parse(s);"
      "console.log(Number(process.hrtime.bigint()-t)/1e9)";
  const auto r = qor_testkit::run_command("/usr/bin/node -e \"" + script + "\" '" +
                                          std::string(QOR_PLACES_DIR) + "'");
  // A failed run gives -1, which the caller's `node > 0` test turns into a ratio of 0.
  return r.status == 0 ? std::stod(r.out) : -1;
}

void BM_BundledLoad(benchmark::State& state) {
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto geo = OfflineGeo::bundled();
    // Holds the last iteration's time, which is the only one because the benchmark is registered
    // with a single iteration.
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!geo) state.SkipWithError(geo.error().display().c_str());
    benchmark::DoNotOptimize(geo);
  }
  // Node runs after the loop, so starting it is not part of the measured time.
  const double node = node_parse_seconds();
  state.counters["load_ms"] = ours * 1000;
  state.counters["node_json_parse_ms"] = node * 1000;
  // Above 1 means slower than Node: 0.3 s against 0.1 s gives 3.
  state.counters["ratio_to_node"] = node > 0 ? ours / node : 0;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_BundledLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The journey's pattern per photo: the country, a city within 45 km else
// within 160 km, and the grid's country when no outline holds the point.
void BM_JourneyLookups(benchmark::State& state) {
  const auto geo = OfflineGeo::bundled();
  if (!geo) {
    state.SkipWithError(geo.error().display().c_str());
    return;
  }
  // The fixed seed repeats the same points in each run of the same build.
  std::mt19937_64 random(1'000'000);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::pair<double, double>> points(1'000'000);
  for (auto& [lat, lng] : points) {
    // The arcsine spreads points evenly over the sphere instead of crowding them at the poles: a
    // draw of 0.5 gives latitude 0, and 0.75 gives 30 degrees.
    lat = std::asin(2 * unit(random) - 1) * 180 / std::numbers::pi;
    lng = 360 * unit(random) - 180;
  }
  double seconds = 0;
  std::size_t named = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [lat, lng] : points) {
      auto country = geo->country_at(lat, lng);
      auto city = geo->city_for(lat, lng, 45);
      if (!city) city = geo->city_for(lat, lng, 160);
      if (!country) country = geo->country_near(lat, lng);
      // Counting the hits gives the lookups a result that is used, so the compiler cannot drop
      // them.
      named += city.has_value() + country.has_value();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::DoNotOptimize(named);

  qor_testkit::TempDir dir("qor-places-bench");
  std::ostringstream text;
  // Seventeen significant digits bring a double back exactly, so the oracle gets the very same
  // points.
  text.precision(17);
  for (const auto& [lat, lng] : points) text << lat << ' ' << lng << '\n';
  qor_testkit::write_file(dir.path() / "points", text.str());
  const auto r = qor_testkit::run_command("/usr/bin/node '" + std::string(QOR_PLACEDATA_TOOLS) +
                                          "/oracle.mjs' places '" + std::string(QOR_PLACES_DIR) +
                                          "' time < '" + (dir.path() / "points").string() + "'");
  const double oracle = r.status == 0 ? std::stod(r.out) : -1;
  const double n = static_cast<double>(points.size());
  state.counters["points_per_s"] = n / seconds;
  state.counters["oracle_country_at_per_s"] = oracle > 0 ? n / oracle : 0;
  // Turned round from the load ratio: here above 1 means faster than the oracle, so 4 s for the
  // oracle against 2 s gives 2. Our time also includes the city lookups.
  state.counters["ratio_to_oracle"] = oracle > 0 ? oracle / seconds : 0;
}
BENCHMARK(BM_JourneyLookups)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
