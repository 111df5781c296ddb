// The globe's cost for a large library: 200,000 photos over ten years on
// the carried place data through build_journey and globe_answer_text, as
// the engine's globe makes its answer, each timed on its own; the peak
// memory before and after, since the place data alone takes most of it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "qor/album/globe/globe.hpp"
#include "qor/album/offline/offline.hpp"

namespace {

using namespace qor_album;

void BM_GlobeAnswer(benchmark::State& state) {
  const auto geo = offline::OfflineGeo::bundled();
  if (!geo) {
    state.SkipWithError(geo.error().display().c_str());
    return;
  }
  // A home in Paris, a later one in Lyon, and trips across Europe.
  std::mt19937_64 random(200'000);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<journey::RawPhoto> photos;
  const std::int64_t start = 1'420'070'400'000;  // 2015-01-01
  const std::int64_t span = 10LL * 365 * 86'400'000;
  for (std::int64_t i = 0; i < 200'000; ++i) {
    const std::int64_t t =
        start + static_cast<std::int64_t>(unit(random) * static_cast<double>(span));
    const bool later = t > start + span / 2;
    double lat = later ? 45.76 : 48.85, lng = later ? 4.84 : 2.35;
    if (unit(random) < 0.2) {
      lat = 36 + 24 * unit(random);
      lng = -9 + 35 * unit(random);
    }
    photos.push_back({i + 1, t, lat + 0.02 * unit(random), lng + 0.02 * unit(random)});
  }
  const journey::LocalMonth utc = [](std::int64_t, std::int64_t t) {
    return journey::utc_month(t);
  };
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_before_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::size_t bytes = 0;
  double journey_ms = 0, text_ms = 0;
  using Steady = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const auto j = journey::build_journey(photos, *geo, utc);
    const auto t1 = Steady::now();
    const auto text = globe::globe_answer_text(
        j, "0123456789abcdef",
        [](std::int64_t id) { return std::optional<std::string>(std::string(64, 'a' + id % 6)); },
        [](std::int64_t, std::int64_t t) { return std::to_string(t / 86'400'000); }, true);
    journey_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    text_ms += std::chrono::duration<double, std::milli>(Steady::now() - t1).count();
    bytes = text.size();
    if (j.photos.size() != photos.size() || j.places.empty()) {
      std::fprintf(stderr, "globe_bench: the journey lost photos or has no place\n");
      std::exit(1);
    }
  }
  getrusage(RUSAGE_SELF, &usage);
  state.counters["journey_ms"] = journey_ms;
  state.counters["text_ms"] = text_ms;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_GlobeAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
