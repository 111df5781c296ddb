#pragma once
// Trips the family made together: each person's trips (from their journey)
// joined across persons when they overlap in time and place, and every
// photo given its reason for belonging to one. Photos without a usable
// position join through a near photo of the same camera, the person's own
// trip, a mark that the person was along, or the trip's days. Pure
// computation over its arguments.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "qor/album/geo/geo.hpp"
#include "qor/album/journey/journey.hpp"
#include "qor/album/rules/trip_rules.hpp"

namespace qor_album::family {

struct Position {
  double lat = 0, lng = 0;
  bool operator==(const Position&) const = default;
};

struct FamilyPhoto {
  std::optional<Position> position;
  std::int64_t id = 0;  // unique within one call, handed back in every result
  std::size_t person = 0;
  std::size_t source = 0;  // one value per camera of a person
  std::int64_t t = 0;      // milliseconds since 1970, UTC
};

// A person marked as having been on a trip between two times.
struct OnThisTrip {
  std::size_t person = 0;
  std::int64_t from = 0, to = 0;
};

struct FamilyOptions {
  std::set<std::int64_t> skip_ids;        // never join a trip by its days
  std::set<std::size_t> any_trip_people;  // may join any trip by its days
  bool by_day = true;
};

// Why a photo belongs to a family trip; the variant's index is its tag.
struct Why {
  struct OwnPlace {
    bool operator==(const OwnPlace&) const = default;
  };
  struct NearPhoto {
    std::int64_t photo = 0;  // the positioned photo of the same camera
    bool operator==(const NearPhoto&) const = default;
  };
  struct OwnTrip {
    bool operator==(const OwnTrip&) const = default;
  };
  struct Marked {
    bool operator==(const Marked&) const = default;
  };
  struct TripDays {
    bool operator==(const TripDays&) const = default;
  };

  std::variant<OwnPlace, NearPhoto, OwnTrip, Marked, TripDays> value;

  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  // The named photo of a NearPhoto.
  std::optional<std::int64_t> near_photo() const {
    if (const auto* n = std::get_if<NearPhoto>(&value)) return n->photo;
    return std::nullopt;
  }
  bool operator==(const Why&) const = default;
};

using TripPhoto = std::pair<std::int64_t, Why>;

struct FamilyTrip {
  std::vector<std::size_t> people;                           // ascending
  std::vector<std::pair<std::size_t, std::size_t>> members;  // (person, trip of their journey)
  std::vector<TripPhoto> photos;                             // by (time, id)
  std::int64_t start = 0, end = 0;
  std::int64_t first_day = 0, last_day = 0;  // solar days
  std::uint8_t ended = 0;                    // as the journey closed its latest member trip

  // last_day − first_day + 1, never below 1.
  std::int64_t days() const;
};

// A position borrowed from the near photo `from`.
struct EstimatedPosition {
  std::int64_t id = 0;
  double lat = 0, lng = 0;
  std::int64_t from = 0;
  bool operator==(const EstimatedPosition&) const = default;
};

struct FamilyTrips {
  std::vector<FamilyTrip> trips;  // by (start, first member)
  std::vector<EstimatedPosition> estimated;
  std::vector<std::int64_t> left_over;  // photos without a usable position on no trip
  std::map<std::size_t, journey::Journey> journeys;
};

// `people`: only these persons' photos; none: everyone's.
FamilyTrips family_trips_opts(std::span<const FamilyPhoto> photos,
                              std::span<const OnThisTrip> marks, const geo::Geo& geo,
                              const journey::LocalMonth& local_month,
                              const qor_album::rules::TripRules& rules,
                              const std::optional<std::vector<std::size_t>>& people,
                              const FamilyOptions& options);

}  // namespace qor_album::family
