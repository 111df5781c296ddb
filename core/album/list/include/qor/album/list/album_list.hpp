#pragma once
// The album list from the photo index and the family record: photos sorted
// and split into timed columns, the family's trips searched, the catalogue
// of known photos built and the recorded album edits applied. Pure: no
// file, lock, clock or network. It lives apart from the row types because
// the edit passes it runs sit between the two.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qor/album/edits/edits.hpp"
#include "qor/album/family/family.hpp"
#include "qor/album/geo/geo.hpp"
#include "qor/album/rows/no_place.hpp"
#include "qor/album/rows/row.hpp"
#include "qor/album/rule_json/rules.hpp"
#include "qor/album/rules/rules.hpp"
#include "qor/library/index/photo_rows.hpp"
#include "qor/media/metadata/zone.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_album::list {

// The rows it builds are the rows module's.
using qor_album::rows::AlbumRow;
using qor_album::rows::NoPlaceGroup;

// What the family record says about albums.
struct HandInput {
  std::vector<std::pair<qor_record::ids::Hash32, qor_record::body::HandPlace>> places;
  std::vector<qor_record::state::TripMark> marks;
  edits::States albums;
  std::vector<qor_record::ids::PersonId> shared;
  std::vector<qor_album::rule_json::AdvancedRule> rules;  // by id
};

// An untimed photo without any place.
struct UntimedNoPlace {
  std::optional<qor_record::ids::DeviceId> source_device;
  std::optional<qor_record::ids::PersonId> person;
  qor_record::ids::Hash32 hash;
  bool operator==(const UntimedNoPlace&) const = default;
};

struct Built {
  std::vector<AlbumRow> rows;             // in the final order
  std::vector<NoPlaceGroup> no_place;     // timed groups first
  std::vector<std::string> nearby_trips;  // albums near a timed group, oldest first
  std::vector<UntimedNoPlace> untimed_no_place;
  qor_album::family::FamilyTrips trips;
  // A photo of the timed columns placed in an album by hand: (index, album id).
  std::vector<std::pair<std::size_t, std::string>> hand_albums;
};

// "alb:rule-trips:{start date}:home-{H(home key)}" and, for one part of a
// trip of several, ":p-{H(part key)}"; H is the first two bytes of the
// text's BLAKE3-256 digest in hex. Phones and other computers keep these.
std::string trip_album_id(std::string_view start_date, std::string_view home_key,
                          std::string_view part_key, std::size_t parts);
std::string short_hash(std::string_view text);

Built albums(std::span<const qor_library::index::PhotoRow> photos, const HandInput& hand,
             const qor_album::rules::TripSettings& settings, const qor_album::geo::Geo& geo,
             const qor_media::metadata::ZoneRules& zone,
             const std::unordered_set<qor_record::ids::Hash32>& ready);

}  // namespace qor_album::list
