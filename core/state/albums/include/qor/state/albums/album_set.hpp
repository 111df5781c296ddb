#pragma once
// One computed album list (`AlbumSet`), shared read-only by reference
// count and never changed once made, and the small pure functions around
// it: the hashes and versions it is keyed by, what changed between two
// lists, and the one order in which album folders are named.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/album/folders/layout.hpp"
#include "qor/album/list/album_list.hpp"
#include "qor/album/rows/no_place.hpp"
#include "qor/album/rows/row.hpp"
#include "qor/album/rules/rules.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/index/photo_rows.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state {

using AlbumRow = ::qor_album::rows::AlbumRow;

struct AlbumSet {
  std::string version;       // 16 hex digits over every input, ready previews included
  std::string base_version;  // the same without the ready previews
  std::vector<AlbumRow> rows;
  std::vector<::qor_album::rows::NoPlaceGroup> no_place;
  std::vector<std::string> nearby_trips;
  qor_album::rules::TripSettings trip;
  std::string inputs_key;                                   // hand-made input and trip rule
  std::map<std::string, std::string, std::less<>> folders;  // album id → folder path
  ::qor_album::rows::MovedIds moved;                        // an earlier id → the current one
  bool arriving = false;  // the placeholder while a Viewer's photos arrive

  // The row with exactly this id, else the row that `moved` leads it to
  // (one step only).
  const AlbumRow* find(std::string_view id) const;
  // `album_json` with the album's folder, when it has one.
  nlohmann::json json(const AlbumRow& row) const;
};
using SharedSet = std::shared_ptr<const AlbumSet>;

// The photos with a 320 px preview, sorted bytewise without repeats, and
// the FNV-1a hash of their bytes in order.
struct ReadyList {
  std::vector<qor_record::ids::Hash32> hashes;
  std::uint64_t hash = 0;
};
using SharedReady = std::shared_ptr<const ReadyList>;

// A set and whether a newer one is being made.
struct ForRead {
  SharedSet set;
  bool stale = false;
};

// The album object; keys in byte order; "is_new" false.
nlohmann::json album_json(const AlbumRow& row, const std::optional<std::string>& folder);
// "rule-trips" for trips, X for a rule album "alb:X:all", else null.
nlohmann::json rule_id_of(const AlbumRow& row);

}  // namespace qor_state

namespace qor_state::albums {

inline constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
inline constexpr std::uint32_t kReadyPx = 320;

// The clock's wall time capped at the largest signed 64-bit number.
std::int64_t capped_ms(const qor_clock::Clock& clock);

// FNV-1a over bytes, continuing from `h`.
std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> bytes);
std::uint64_t fnv(std::uint64_t h, std::string_view bytes);
// 16 lower-case hex digits, zero-padded.
std::string hex16(std::uint64_t h);

// Per row: hash, capture ms (8, 0 when absent), offset minutes (4,
// INT32_MIN when absent), latitude and longitude e7 (8 each, INT64_MIN
// when absent), person (16, zeros) and source device (32, zeros), every
// number lowest byte first.
std::uint64_t rows_hash(std::span<const qor_library::index::PhotoRow> rows);
// The hashes of 320 px previews sorted without repeats, with their hash.
ReadyList ready_list(std::vector<qor_record::ids::Hash32> hashes);

// Complete, deterministic renderings, only compared and hashed.
std::string hand_text(const ::qor_album::list::HandInput& hand);
std::string trip_text(const qor_album::rules::TripSettings& trip);
// FNV-1a of the hand text followed by the trip text, in hex.
std::string inputs_key(std::string_view hand, std::string_view trip);

struct Versions {
  std::string version, base_version;
  bool operator==(const Versions&) const = default;
};
Versions album_versions(std::uint64_t rows_hash, std::string_view hand, std::string_view trip,
                        std::uint64_t ready_count, std::uint64_t ready_hash);

struct Changes {
  std::vector<std::string> new_ids;  // in the new list's order
  std::uint64_t changed = 0;
  bool operator==(const Changes&) const = default;
};
// New ids, and old rows gone or differing in name, photos, start or end.
Changes album_changes(std::span<const AlbumRow> old_rows, std::span<const AlbumRow> new_rows);

// The rows by start time, then id bytes: who keeps a folder name two
// albums want.
std::vector<const AlbumRow*> album_folder_order(std::span<const AlbumRow> rows);
// One folder unit per row, in the order given.
std::vector<qor_album::folders::AlbumFolder> album_folders_of(
    std::span<const AlbumRow* const> rows);

}  // namespace qor_state::albums
