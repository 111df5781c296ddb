// libFuzzer target for the place documents, which the program reads at run
// time: the input is cut at its NUL bytes into the eight documents in load
// order (missing ones empty). Refused data gives a "place data: " text;
// accepted data answers every query with indexes inside its own lists.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "qor/album/offline/offline.hpp"

using qor_album::offline::OfflineGeo;

namespace {

// Puts the queries to fixed points and radii and aborts when an answer breaks its contract, which
// libFuzzer reports as a crash. The points cover the poles, the date line, longitudes a full turn
// out, NaN, infinity and huge values.
void check(const OfflineGeo& geo) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double points[][2] = {{5, 5},     {0, 0},     {-90, -180}, {90, 180}, {89.95, 179.99},
                              {-45, 360}, {10, -360}, {nan, 0},    {0, inf},  {1e300, -1e300}};
  const double radii[] = {0, 16, 160, 1e9, 1e300, -1, nan, inf};
  const auto n_countries = geo.countries().size();
  const auto n_cities = geo.cities().names.size();
  const auto country_ok = [&](std::optional<std::int32_t> c) {
    return !c || (*c >= 0 && static_cast<std::size_t>(*c) < n_countries);
  };
  for (const auto& [lat, lng] : points) {
    const auto at = geo.country_at(lat, lng);
    const auto near = geo.country_near(lat, lng);
    if (!country_ok(at) || !country_ok(near)) std::abort();
    // Where country_at answers, country_near must give the same country; it may only add answers
    // where country_at has none.
    if (at && near != at) std::abort();
    (void)geo.state_at(lat, lng);
    // A NaN fraction fails this range test too, and the inner check lets it through.
    if (auto k = geo.known_place_at(lat, lng); k && !(k->fraction >= 0 && k->fraction <= 1)) {
      if (!std::isnan(k->fraction)) std::abort();
    }
    for (const double km : radii) {
      if (auto c = geo.city_for(lat, lng, km)) {
        // !(km >= 0) holds for -1 and for NaN, so a city found with such a radius aborts.
        if (c->index >= n_cities || !(km >= 0)) std::abort();
        (void)geo.region(c->index);
        if (auto of = geo.city_of(c->index); of && of->index >= n_cities) std::abort();
      }
      (void)geo.small_town_near(lat, lng, km);
    }
  }
  // One past the last index must give nothing, also when the city list is empty and that index is
  // 0.
  if (geo.region(n_cities) || geo.city_of(n_cities)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> docs;
  std::size_t start = 0;
  // At most seven cuts are made, so the eighth document keeps any further NUL bytes. The input a,
  // NUL, b gives "a", "b" and six empty documents.
  while (docs.size() < 7) {
    const auto cut = input.find('\0', start);
    if (cut == std::string_view::npos) break;
    docs.push_back(input.substr(start, cut - start));
    start = cut + 1;
  }
  docs.push_back(input.substr(std::min(start, input.size())));
  docs.resize(8);

  // Each later step runs only on a loaded geo, so the first refusal is the one examined below.
  auto geo = OfflineGeo::from_json(docs[0], docs[1], docs[2], docs[3], docs[4], docs[5]);
  if (geo) geo = OfflineGeo::with_small_towns(std::move(*geo), docs[6]);
  if (geo) geo = OfflineGeo::with_known_places(std::move(*geo), docs[7]);
  if (!geo) {
    if (geo.error().message.empty() || !geo.error().display().starts_with("place data: "))
      std::abort();
    return 0;
  }
  check(*geo);
  return 0;
}
