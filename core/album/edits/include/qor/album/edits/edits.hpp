#pragma once
// Album edits recorded in the family record, applied to freshly computed
// album rows: what is known about each photo, a row derived again after
// its photos changed, recorded ids given back to the trip albums people
// edited, whether an edit is still in force, and the per-row passes.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qor/album/rows/row.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_album::edits {

using qor_album::rows::AlbumRow;
using qor_record::ids::Hash32;
using qor_record::state::AlbumState;
// Album id → its folded edits, in id order.
using States = std::map<std::string, AlbumState, std::less<>>;
using PhotoEntry = std::pair<Hash32, bool>;  // (photo, place estimated)

// Trip albums of the trip rule carry ids beginning with this.
inline constexpr std::string_view kTripIdPrefix = "alb:rule-trips:";

struct Known {
  qor_record::ids::PersonId person;  // zero when none
  std::int64_t index = 0;            // in the builder's time-ordered photo list
  std::int64_t capture_ms = 0;
  bool estimated = false;   // no position of its own
  bool sure_place = false;  // own position and a capture time that is no guess
  bool video = false;
  bool preview_ready = false;
};

struct Catalogue {
  std::unordered_map<Hash32, Known> known;
  // The local date "YYYY-MM-DD" of a photo from its index and time.
  std::function<std::string(std::int64_t index, std::int64_t ms)> date_of;

  // Sorts and de-duplicates the row's photos, then derives its span, dates,
  // persons, cover candidates and cover again. No (and nothing beyond the
  // sort changed) when the list is empty or its first or last photo is
  // unknown.
  bool refresh(AlbumRow& row) const;
};

// Whether the split of `parent` into `child` is still in force; a split
// taken back by merging the child into its parent does not count.
bool split_counts(std::string_view parent, std::string_view child, const States& states,
                  std::size_t depth);
// Whether the album has an edit in force.
bool edited(std::string_view id, const States& states);
// A fresh row of a hand-made album.
AlbumRow row(std::string id, std::string name);
// Gives recorded ids of edited trip albums back to the rows that overlap
// their recorded range most.
void match_ids(std::vector<AlbumRow>& rows, const States& states);

// Whether a row stays: not merged away (`gone`) and not deleted.
bool keep_row(const AlbumRow& row, const std::set<std::string, std::less<>>& gone,
              const States& states);
// Sets the edit flags; derives the row again when its photos changed. False
// when the row must go.
bool flag_and_refresh(AlbumRow& row, const States& states,
                      const std::set<std::string, std::less<>>& touched,
                      const std::set<std::string, std::less<>>& changed,
                      const Catalogue& catalogue);
// Both passes over the list, dropping what goes.
void apply(std::vector<AlbumRow>& rows, const std::set<std::string, std::less<>>& gone,
           const States& states, const std::set<std::string, std::less<>>& touched,
           const std::set<std::string, std::less<>>& changed, const Catalogue& catalogue);
// The recorded edits over the computed rows, in their fixed order: albums
// only the record knows, names, splits (latest first), photos, merges
// (chains followed, never back to the row itself), removals, flags and
// refresh, then the final order. `photos` lists every known photo as
// (capture time, hash), ascending.
void apply_edits(std::vector<AlbumRow>& rows, const States& states, const Catalogue& catalogue,
                 std::span<const std::pair<std::int64_t, Hash32>> photos);

// One rule album under its recorded edits; false when it must go.
bool apply_to_rule_album(AlbumRow& row, const States& states, const Catalogue& catalogue);
void apply_to_rule_albums(std::vector<AlbumRow>& rows, const States& states,
                          const Catalogue& catalogue);

// The photos recorded as added to an album that the catalogue knows.
std::vector<PhotoEntry> added_photos(const AlbumState& state, const Catalogue& catalogue);
// The catalogue's photos of sure place that no row holds, by (time, hash).
std::vector<std::pair<std::int64_t, Hash32>> unheld_sure_photos(const std::vector<AlbumRow>& rows,
                                                                const Catalogue& catalogue);
// Such pairs as row entries, for the photos the catalogue knows.
std::vector<PhotoEntry> entries_of(std::span<const std::pair<std::int64_t, Hash32>> pairs,
                                   const Catalogue& catalogue);

}  // namespace qor_album::edits
