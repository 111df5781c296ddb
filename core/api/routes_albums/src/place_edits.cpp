#include "place_edits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "edit_checks.hpp"
#include "qor/api/fields/fields.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/albums/album_set.hpp"

namespace qor_api::routes_albums::edits {
namespace {

using nlohmann::json;
using qor_record::body::HandPlace;
using qor_record::body::TripTarget;
using qor_record::ids::PersonId;

constexpr std::size_t kPerEntry = 1000;
constexpr double kE7 = 10'000'000.0;
constexpr std::int64_t kDayMs = 86'400'000;
// The screen offers the trips within three days of its groups, so a trip it
// offers always takes photos that close, whatever the join gap says.
constexpr std::int64_t kOfferedDays = 3;

ApiError no_album() { return ApiError::not_found("no such album"); }

// The point in whole ten-millionths of a degree, halves away from zero.
std::expected<HandPlace, ApiError> point_of(const json& place) {
  auto number = [&](const char* key) -> const json* {
    if (!place.is_object()) return nullptr;
    auto it = place.find(key);
    return it != place.end() && it->is_number() ? &*it : nullptr;
  };
  const json* lat = number("lat");
  const json* lng = number("lng");
  if (!lat || !lng) return std::unexpected(qor_api::fields::bad_field("place", "required"));
  const double la = lat->get<double>();
  const double lo = lng->get<double>();
  if (!(std::fabs(la) <= 90.0) || !(std::fabs(lo) <= 180.0))
    return std::unexpected(qor_api::fields::bad_field("place", "out_of_range"));
  return HandPlace{HandPlace::Point{std::llround(la * kE7), std::llround(lo * kE7)}};
}

// A photo given a trip's place joins the trip's album and the album's days
// grow to take it in. A photo taken further from the trip than the trip
// rules would ever join (the join gap) would make one trip of two, so such
// a move is refused; a hand-made album has no such rule and takes any photo.
std::expected<void, ApiError> near_the_trip(qor_state::EngineState& engine,
                                            const qor_state::AlbumSet& set,
                                            const qor_state::AlbumRow& row,
                                            const std::vector<qor_record::ids::Hash32>& hashes) {
  if (row.kind != "trip") return {};
  auto input = engine.album_list().album_input();
  if (!input) return std::unexpected(input.error());
  const std::int64_t days =
      std::max<std::int64_t>(kOfferedDays, static_cast<std::int64_t>(set.trip.rules.join_gap_days));
  const std::int64_t limit = days * kDayMs;
  const std::unordered_set<qor_record::ids::Hash32> wanted(hashes.begin(), hashes.end());
  std::uint64_t far = 0;
  for (const auto& photo : input->rows) {
    // Only a dated photo of a person without a place of its own is placed
    // by the trip; the others keep out of its days.
    if (!photo.person || !photo.capture_ms || *photo.capture_ms <= 0) continue;
    if (photo.lat_e7 && photo.lon_e7) continue;
    if (!wanted.contains(photo.hash)) continue;
    const std::int64_t t = *photo.capture_ms;
    const std::int64_t gap = t < row.start_ms ? row.start_ms - t : t - row.end_ms;
    if (gap > limit) ++far;
  }
  if (far == 0) return {};
  return std::unexpected(
      ApiError::conflict("a photo was taken too far from the trip's days")
          .with_details({{"reason", "far_from_trip"}, {"days", days}, {"photos", far}}));
}

// The target in the order the page may send them: an album id as text,
// else a point, else taking the place back.
std::expected<HandPlace, ApiError> target_of(qor_state::EngineState& engine, const json& body,
                                             const std::vector<qor_record::ids::Hash32>& hashes) {
  if (auto id = body.find("album_id"); id != body.end() && id->is_string()) {
    auto set = engine.albums_of(false);
    if (!set) return std::unexpected(set.error());
    const qor_state::AlbumRow* row = (*set)->find(id->get_ref<const std::string&>());
    if (row == nullptr) return std::unexpected(no_album());
    if (auto near = near_the_trip(engine, **set, *row, hashes); !near)
      return std::unexpected(near.error());
    return HandPlace{HandPlace::Album{row->id}};
  }
  if (auto place = body.find("place"); place != body.end()) return point_of(*place);
  if (auto clear = body.find("clear"); clear != body.end() && *clear == json(true))
    return HandPlace{HandPlace::Clear{}};
  return std::unexpected(qor_api::fields::bad_field("album_id", "required"));
}

// The person's photos in the no-place groups of a set.
std::uint64_t unplaced(const qor_state::AlbumSet& set, const PersonId& person) {
  std::uint64_t n = 0;
  for (const auto& g : set.no_place)
    if (g.person == person) n += g.hashes.size();
  return n;
}

// A range mark's ends, when both are times after 1970 as signed numbers.
bool in_time(const TripTarget::Range& r) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return r.start <= kMax && r.end <= kMax;
}

}  // namespace

std::expected<json, ApiError> assign_place(qor_state::EngineState& engine, const json& body) {
  auto family = editable(engine);
  if (!family) return std::unexpected(family.error());
  auto hashes = qor_api::fields::hashes_field(body);
  if (!hashes) return std::unexpected(hashes.error());
  auto target = target_of(engine, body, *hashes);
  if (!target) return std::unexpected(target.error());
  std::vector<qor_record::body::Item> items;
  for (std::size_t at = 0; at < hashes->size(); at += kPerEntry) {
    qor_record::body::LocationEstimate e;
    const auto end = std::min(hashes->size(), at + kPerEntry);
    e.photos.assign(hashes->begin() + static_cast<std::ptrdiff_t>(at),
                    hashes->begin() + static_cast<std::ptrdiff_t>(end));
    e.place = *target;
    items.push_back(e.item());
  }
  if (auto done = append_checked(engine, *family, std::move(items)); !done)
    return std::unexpected(done.error());
  return json{{"assigned", hashes->size()}};
}

std::expected<json, ApiError> on_this_trip(qor_state::EngineState& engine, const json& body) {
  auto family = editable(engine);
  if (!family) return std::unexpected(family.error());
  auto text = [&](const char* key) -> const std::string* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* person_text = text("person_id");
  if (!person_text) return std::unexpected(qor_api::fields::bad_field("person_id", "required"));
  auto person = PersonId::from_str(*person_text);
  if (!person)
    return std::unexpected(qor_api::fields::bad_field("person_id", "not_allowed_characters"));
  const std::string* album_id = text("album_id");
  if (!album_id) return std::unexpected(qor_api::fields::bad_field("album_id", "required"));
  auto value = body.find("value");
  if (value == body.end() || !value->is_boolean())
    return std::unexpected(qor_api::fields::bad_field("value", "required"));
  const bool on = value->get<bool>();

  const bool known = family->record.read([&](const qor_record::record::FamilyRecord& record) {
    return record.state().contains(qor_record::state::keys::person(*person, "added"));
  });
  if (!known) return std::unexpected(ApiError::not_found("no such person"));
  auto before = engine.albums_of(false);
  if (!before) return std::unexpected(before.error());
  const qor_state::AlbumRow* row = (*before)->find(*album_id);
  if (row == nullptr) return std::unexpected(no_album());
  if (row->start_ms < 0 || row->end_ms < 0)
    return std::unexpected(ApiError::internal("the album's time range is out of range"));
  const auto start = static_cast<std::uint64_t>(row->start_ms);
  const auto end = static_cast<std::uint64_t>(row->end_ms);

  // The album's span, then every earlier opposite answer of the person
  // whose span meets it, ends included, so this answer overrides them.
  std::vector<TripTarget> targets{TripTarget{TripTarget::Range{start, end}}};
  family->record.read([&](const qor_record::record::FamilyRecord& record) {
    for (const auto& mark : record.state().trip_marks()) {
      if (mark.person != *person || mark.on == on) continue;
      const auto* range = std::get_if<TripTarget::Range>(&mark.trip.target);
      if (!range || !in_time(*range) || range->start > end || range->end < start) continue;
      if (std::find(targets.begin(), targets.end(), mark.trip) == targets.end())
        targets.push_back(mark.trip);
    }
  });
  std::vector<qor_record::body::Item> items;
  for (auto& t : targets) items.push_back(qor_record::body::OnThisTrip{*person, t, on}.item());
  if (auto done = append_checked(engine, *family, std::move(items)); !done)
    return std::unexpected(done.error());

  auto after = engine.albums_of(false);
  if (!after) return std::unexpected(after.error());
  const std::uint64_t was = unplaced(**before, *person);
  const std::uint64_t now = unplaced(**after, *person);
  return json{{"placed", was > now ? was - now : 0}};
}

}  // namespace qor_api::routes_albums::edits
