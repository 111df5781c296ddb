/*
 * Wraps the place documents linked into the program as string views and feeds them to the loading
 * steps in their fixed order, stopping at the first refusal. One shared copy is kept for the whole
 * process.
 */
#include <memory>
#include <string_view>

#include "qor/album/offline/offline.hpp"

#define QOR_PLACE(name) extern "C" const char qor_places_##name[], qor_places_##name##_end[];
QOR_PLACE(world)
QOR_PLACE(cities)
QOR_PLACE(outlines)
QOR_PLACE(us_states)
QOR_PLACE(bounds)
QOR_PLACE(admin1)
QOR_PLACE(small_towns)
QOR_PLACE(known_places)
#undef QOR_PLACE

namespace qor_album::offline {
namespace {

// The length is the distance between the two symbols, so the data needs no closing NUL.
std::string_view text(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

#define QOR_TEXT(name) text(qor_places_##name, qor_places_##name##_end)

std::expected<OfflineGeo, GeoDataError> OfflineGeo::bundled() {
  auto geo = from_json(QOR_TEXT(world), QOR_TEXT(cities), QOR_TEXT(outlines), QOR_TEXT(us_states),
                       QOR_TEXT(bounds), QOR_TEXT(admin1));
  if (!geo) return geo;
  geo = with_small_towns(std::move(*geo), QOR_TEXT(small_towns));
  if (!geo) return geo;
  return with_known_places(std::move(*geo), QOR_TEXT(known_places));
}

std::expected<std::shared_ptr<const OfflineGeo>, GeoDataError> OfflineGeo::bundled_shared() {
  // A function-local static is initialised once, even with several threads calling; a refusal is
  // kept as well and never retried.
  static const auto read = []() -> std::expected<std::shared_ptr<const OfflineGeo>, GeoDataError> {
    auto geo = bundled();
    if (!geo) return std::unexpected(std::move(geo.error()));
    return std::make_shared<const OfflineGeo>(std::move(*geo));
  }();
  return read;
}

}  // namespace qor_album::offline
