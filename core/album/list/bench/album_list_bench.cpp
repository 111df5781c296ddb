// The album list builder for a large family: 100,000 timed photos of three
// people over ten years with about 500 trips, and 1,000 recorded album
// states (hand albums, kept trips, renames, splits and merges) and three
// condition rules, on the carried place data. No outside tool does this job: the figures are the
// time of one build and the peak resident size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

#include "qor/album/list/album_list.hpp"
#include "qor/album/offline/offline.hpp"

namespace {

using namespace qor_api;

class Utc final : public qor_media::metadata::ZoneRules {
 public:
  std::string debug() const override { return "Utc"; }
  std::int32_t offset_at_utc(std::int64_t) const override { return 60; }
  std::int32_t offset_at_local(std::int64_t) const override { return 60; }
};

void BM_AlbumList(benchmark::State& state) {
  const auto geo = qor_album::offline::OfflineGeo::bundled();
  if (!geo) {
    state.SkipWithError(geo.error().display().c_str());
    return;
  }
  std::mt19937_64 random(113);
  std::uniform_real_distribution<double> unit(0, 1);
  constexpr std::int64_t kDay = 86'400'000;
  const std::int64_t start = 1'420'070'400'000;  // 2015-01-01
  const double away[][2] = {{45.76, 4.84},  {47.32, 5.04},  {48.86, 2.35}, {41.90, 12.50},
                            {43.77, 11.25}, {40.42, -3.70}, {52.37, 4.90}, {50.08, 14.44}};
  std::vector<qor_library::index::PhotoRow> rows(100'000);
  std::unordered_set<qor_record::ids::Hash32> ready;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    for (std::size_t b = 0; b < 8; ++b) r.hash.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    r.hash.bytes[31] = static_cast<std::uint8_t>(random());
    qor_record::ids::PersonId p;
    p.bytes.fill(static_cast<std::uint8_t>(1 + random() % 3));
    r.person = p;
    const std::int64_t day = static_cast<std::int64_t>(random() % 3650);
    r.capture_ms = start + day * kDay + static_cast<std::int64_t>(random() % kDay);
    // A week in seven is away: about 500 trips over ten years.
    double lat = 48.137, lng = 11.575;
    if ((day / 7) % 7 == 3) {
      const auto& a = away[(day / 7) % 8];
      lat = a[0];
      lng = a[1];
    }
    if (unit(random) >= 0.1) {
      r.lat_e7 = static_cast<std::int64_t>((lat + 0.05 * unit(random)) * 1e7);
      r.lon_e7 = static_cast<std::int64_t>((lng + 0.05 * unit(random)) * 1e7);
    }
    if (random() % 2) ready.insert(r.hash);
  }
  qor_album::list::HandInput hand;
  for (int k = 0; k < 1000; ++k) {
    const std::string id = (k % 2 ? "hand:" : "alb:rule-trips:") + std::to_string(k);
    auto& s = hand.albums[id];
    switch (k % 5) {
      case 0:
        s.created = true;
        for (int n = 0; n < 20; ++n) s.photos[rows[random() % rows.size()].hash] = true;
        break;
      case 1:
      case 2: {
        s.name = "Renamed " + std::to_string(k);
        const auto from = static_cast<std::uint64_t>(start + (k * 3 % 3650) * kDay);
        s.range = {from, from + 3 * kDay};
        break;
      }
      case 3:
        s.created = true;
        s.photos[rows[random() % rows.size()].hash] = true;
        s.splits = {{"hand:split:" + std::to_string(k), static_cast<std::uint64_t>(start)}};
        break;
      default: s.merged_into = "hand:" + std::to_string(k - 4 + 1); break;
    }
  }
  // Three condition rules: by months, by a country's name, by a person.
  qor_album::rules::ConditionsSettings summer, france, one;
  summer.name = "Summers";
  summer.months = {7, 8};
  france.name = "France";
  france.places = {"france"};
  qor_record::ids::PersonId second;
  second.bytes.fill(2);
  one.name = "Two";
  one.people = qor_album::rules::People::just({second.text()});
  // The argument 0 builds without them, for comparison in the same run.
  if (state.range(0))
    hand.rules = {
        {"rule-a", summer, true, 1}, {"rule-b", france, true, 1}, {"rule-c", one, true, 1}};
  const qor_album::rules::TripSettings settings;
  const Utc zone;
  std::size_t made = 0, groups = 0;
  for (auto _ : state) {
    const auto built = qor_album::list::albums(rows, hand, settings, *geo, zone, ready);
    made = built.rows.size();
    groups = built.no_place.size();
    benchmark::DoNotOptimize(built.rows.data());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rows"] = static_cast<double>(made);
  state.counters["no_place_groups"] = static_cast<double>(groups);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_AlbumList)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
