// The album computation's share of the album logic for a large family: five
// people living in Munich, 200,000 photos over ten years with about 150
// trips across Europe, one photo in ten without a position, two cameras
// each, on the carried place data: family_trips_opts, then albums_with with
// splitting off and again with it on, as the album computation calls them.
// No outside tool does this job, so the figures stand alone: wall time per
// pass and the peak resident size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <random>

#include "qor/album/albums/albums.hpp"
#include "qor/album/offline/offline.hpp"

namespace {

using namespace qor_album;

// One trip of the made-up family: from and to are milliseconds since 1970, and people are numbers
// from 0 to 4.
struct Outing {
  std::int64_t from, to;
  family::Position where, then;  // the second half of the trip moves on
  std::vector<std::size_t> people;
};

// Makes the outings first and draws the photos against them, so that people who travel together
// have photos around the same places and days.
std::vector<family::FamilyPhoto> synthetic_family() {
  // The fixed seed repeats the same draws on every run of one build, so its timings all measure
  // the same photos.
  std::mt19937_64 random(121);
  std::uniform_real_distribution<double> unit(0, 1);
  constexpr std::int64_t kDay = 86'400'000;
  const std::int64_t start = 1'420'070'400'000;  // 2015-01-01
  const std::int64_t days = 10 * 365;
  const family::Position home{48.137, 11.575};
  const family::Position places[] = {
      {45.764, 4.836},  {47.322, 5.041},  {48.857, 2.352},  {41.903, 12.496}, {43.771, 11.254},
      {45.438, 12.327}, {40.416, -3.704}, {41.385, 2.173},  {38.722, -9.139}, {52.370, 4.895},
      {50.850, 4.352},  {51.507, -0.128}, {55.676, 12.568}, {59.329, 18.069}, {47.498, 19.040},
      {50.075, 14.437}, {48.208, 16.373}, {46.948, 7.447},  {43.296, 5.370},  {37.983, 23.727}};
  std::vector<Outing> outings;
  // An outing starts every 24 days from day 20 and lasts 2 to 8 days, so no two overlap. The last
  // of the 151 starts on day 3620 and ends by day 3628, inside the 3650 days.
  for (std::int64_t d = 20; d < days - 10; d += 24) {
    const auto length = 2 + static_cast<std::int64_t>(random() % 7);
    Outing o{start + d * kDay,
             start + (d + length) * kDay,
             places[random() % 20],
             places[random() % 20],
             {}};
    for (std::size_t p = 0; p < 5; ++p) {
      if (unit(random) < 0.7) o.people.push_back(p);
    }
    // An outing needs a traveller, because a photo's person is later picked modulo the size of
    // this list.
    if (o.people.empty()) o.people.push_back(0);
    outings.push_back(std::move(o));
  }
  std::vector<family::FamilyPhoto> photos;
  photos.reserve(200'000);
  for (std::int64_t i = 0; i < 200'000; ++i) {
    family::FamilyPhoto p;
    p.id = i;
    p.source = random() % 2;
    family::Position where = home;
    if (unit(random) < 0.3) {
      const auto& o = outings[random() % outings.size()];
      p.person = o.people[random() % o.people.size()];
      p.t = o.from + static_cast<std::int64_t>(unit(random) * static_cast<double>(o.to - o.from));
      where = p.t < (o.from + o.to) / 2 ? o.where : o.then;
    } else {
      p.person = random() % 5;
      p.t = start + static_cast<std::int64_t>(unit(random) * static_cast<double>(days * kDay));
      // A photo drawn from the whole ten years may still fall inside an outing its person is on.
      // It is then placed away from home too, or that person would seem to be in two cities at
      // once.
      for (const auto& o : outings) {
        if (p.t >= o.from && p.t <= o.to &&
            std::find(o.people.begin(), o.people.end(), p.person) != o.people.end())
          where = o.where;
      }
    }
    // The offset of up to 0.05 degrees, about 5.5 km in latitude, spreads the photos over a town
    // instead of stacking them on one point.
    if (unit(random) >= 0.1)
      p.position =
          family::Position{where.lat + 0.05 * unit(random), where.lng + 0.05 * unit(random)};
    photos.push_back(p);
  }
  return photos;
}

void BM_FamilyAlbums(benchmark::State& state) {
  const auto geo = offline::OfflineGeo::bundled();
  if (!geo) {
    state.SkipWithError(geo.error().display().c_str());
    return;
  }
  const auto photos = synthetic_family();
  const journey::LocalMonth utc = [](std::int64_t, std::int64_t t) {
    return journey::utc_month(t);
  };
  albums::AlbumOptions options;
  // Not the calendar day, only a cheap number from 1 to 28 that is valid in any month.
  options.local_day = [](std::int64_t, std::int64_t t) {
    return static_cast<std::uint32_t>((t / 86'400'000) % 28 + 1);
  };
  std::size_t trips = 0, albums_made = 0;
  double family_ms = 0, albums_ms = 0;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto family_trips =
        family::family_trips_opts(photos, {}, *geo, utc, {}, std::nullopt, {});
    const auto t1 = Clock::now();
    auto whole = options;
    whole.split = false;
    const auto first = albums::albums_with(family_trips, photos, *geo, utc, whole);
    // Splitting stays on here, but every second trip is kept whole, so this call takes both the
    // split and the kept-whole path for long trips.
    auto kept = options;
    for (std::size_t i = 0; i < family_trips.trips.size(); i += 2)
      kept.keep_whole.insert(static_cast<std::int64_t>(i));
    const auto second = albums::albums_with(family_trips, photos, *geo, utc, kept);
    family_ms += ms(t1 - t0);
    albums_ms += ms(Clock::now() - t1);
    trips = family_trips.trips.size();
    albums_made = first.size() + second.size();
    benchmark::DoNotOptimize(second.data());
  }
  rusage usage{};
  // The peak belongs to the whole process, so it includes the place data and the photo list; Linux
  // gives it in KiB, hence the division by 1024 below.
  getrusage(RUSAGE_SELF, &usage);
  state.counters["family_trips"] = static_cast<double>(trips);
  state.counters["family_ms"] = family_ms / static_cast<double>(state.iterations());
  state.counters["albums_ms"] = albums_ms / static_cast<double>(state.iterations());
  state.counters["albums"] = static_cast<double>(albums_made);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_FamilyAlbums)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
