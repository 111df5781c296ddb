#pragma once
// One album of the album list as every album screen, the phones and the
// album folders see it, and its version: two folded hashes, one of what a
// rename may clash with, one of the album's identity, span and photos.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/album/rows/covers.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_album::rows {

// One run of consecutive photos at one place inside a trip album.
struct PlaceRunFact {
  std::string place;
  std::string name;
  std::int64_t from_ms = 0, to_ms = 0;
  std::uint64_t photo_count = 0;
  std::uint64_t group = 0;
  bool operator==(const PlaceRunFact&) const = default;
};

// Why a trip album is what it is.
struct AlbumFacts {
  std::string from, to;  // local dates of the trip's first and last photo
  std::vector<qor_record::ids::PersonId> person_ids;
  std::string home_name;
  std::vector<PlaceRunFact> place_runs;
  std::string cut;
  std::string ended;
  std::uint64_t trip = 0;
  std::uint64_t part = 1;  // from 1
  std::uint64_t parts = 1;
  std::int64_t days = 1;
  std::optional<std::string> single;
  bool operator==(const AlbumFacts&) const = default;
};

struct AlbumRow {
  std::string id;
  std::string name;
  std::string start_date, end_date;  // local "YYYY-MM-DD"
  std::vector<qor_record::ids::PersonId> person_ids;
  // The photos; true when the photo's place in this album is estimated.
  std::vector<std::pair<qor_record::ids::Hash32, bool>> photos;
  std::vector<qor_record::ids::Hash32> by_date;
  std::vector<CoverCandidate> candidates;
  std::vector<std::pair<std::string, std::string>> day_places;  // (date, place name)
  std::vector<qor_record::ids::PersonId> marked_person_ids;
  std::optional<AlbumFacts> facts;
  std::string kind;  // "trip", "hand" or "rule"
  std::int64_t start_ms = 0, end_ms = 0;
  qor_record::ids::Hash32 cover;
  bool hand_edited = false;
  bool clash = false;

  // Sixteen lower-case hex digits: A (name, kind, edit flags), then B (id,
  // time span, photos).
  std::string version() const;
  // Whether a client's version is out of date for an operation: a rename
  // looks only at A when sent a whole version, so photos added meanwhile do
  // not refuse it.
  bool is_stale(std::string_view sent, std::string_view operation) const;

  bool operator==(const AlbumRow&) const = default;
};

// The final order of the album list: newest first, equal starts by id bytes.
void sort_rows(std::vector<AlbumRow>& rows);

// Earlier album ids to current ones, for trip albums whose content-made id
// changed. `previous` is none when there was no earlier album set.
using MovedIds = std::map<std::string, std::string>;
MovedIds moved_ids(const std::vector<AlbumRow>* previous, const MovedIds& previous_moved,
                   const std::vector<AlbumRow>& rows);
// At most this many earlier entries are carried from one map to the next.
inline constexpr std::size_t kMovedCarried = 5000;

// The two halves of a version.
std::uint32_t version_a(const AlbumRow& row);
std::uint32_t version_b(const AlbumRow& row);

}  // namespace qor_album::rows
