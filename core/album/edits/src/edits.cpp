/*
 * Lays recorded album edits over computed rows, pairing them by album id and looking photos up in
 * the catalogue. Call match_ids before apply_edits: the first puts recorded trip ids back on the
 * rows they overlap, while the second builds a fresh row for an edited trip id that no row
 * carries, so one trip could otherwise appear twice. Inside apply_edits the steps build on each
 * other, and photo lists are changed freely on the way. Catalogue::refresh then derives times,
 * persons and cover from the resulting list and refuses a row left empty.
 */
#include "qor/album/edits/edits.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <tuple>

#include "qor/album/rows/covers.hpp"

namespace qor_album::edits {
namespace {

// The pointer leads into `states`, so it is good only while that entry stays in the map. Null
// means the record holds nothing about the album.
const AlbumState* state_of(std::string_view id, const States& states) {
  const auto it = states.find(id);
  return it == states.end() ? nullptr : &it->second;
}

// A recorded range alone does not count, nor does a split that was taken back. The plain fields
// come first and spare the walk through further albums that split_counts may need.
bool in_force(std::string_view id, const AlbumState& s, const States& states) {
  if (s.created || s.name || !s.photos.empty() || s.merged_into || s.deleted || s.clash)
    return true;
  return std::any_of(s.splits.begin(), s.splits.end(),
                     [&](const auto& split) { return split_counts(id, split.first, states, 0); });
}

// The bare prefix with nothing after it is not a trip id, hence the strict size comparison.
bool is_trip_id(std::string_view id) {
  return id.size() > kTripIdPrefix.size() && id.starts_with(kTripIdPrefix);
}

// An unknown photo gets time 0, so refresh sorts it ahead of photos with a positive capture time.
std::int64_t time_in(const Catalogue& c, const Hash32& h) {
  const auto it = c.known.find(h);
  return it == c.known.end() ? 0 : it->second.capture_ms;
}

}  // namespace

bool Catalogue::refresh(AlbumRow& row) const {
  auto& photos = row.photos;
  // Equal times fall back to the hash bytes, so the order does not depend on how the list was put
  // together. Entries of the same photo end up side by side, which std::unique below relies on; as
  // the sort is stable, the one listed first survives with its estimated flag.
  std::stable_sort(photos.begin(), photos.end(), [&](const PhotoEntry& a, const PhotoEntry& b) {
    const auto ta = time_in(*this, a.first), tb = time_in(*this, b.first);
    if (ta != tb) return ta < tb;
    return a.first.bytes < b.first.bytes;
  });
  photos.erase(
      std::unique(photos.begin(), photos.end(),
                  [](const PhotoEntry& a, const PhotoEntry& b) { return a.first == b.first; }),
      photos.end());
  if (photos.empty() || known.empty()) return false;
  const auto first = known.find(photos.front().first);
  const auto last = known.find(photos.back().first);
  // The span is read from the two ends of the sorted list, so both must be known. The check stands
  // before the first derived field is written, which leaves the times, persons and cover of a
  // refused row as they were.
  if (first == known.end() || last == known.end()) return false;
  row.start_ms = first->second.capture_ms;
  row.end_ms = last->second.capture_ms;
  // Calling an empty std::function throws, so without one the row keeps the dates it had.
  if (date_of) {
    row.start_date = date_of(first->second.index, first->second.capture_ms);
    row.end_date = date_of(last->second.index, last->second.capture_ms);
  }
  row.person_ids.clear();
  row.candidates.clear();
  const qor_record::ids::PersonId zero{};
  for (const auto& [hash, estimated] : photos) {
    const auto k = known.find(hash);
    // Persons are listed once, in the order of their earliest photo; the zero id stands for nobody
    // and is passed over.
    if (k != known.end() && k->second.person != zero &&
        std::find(row.person_ids.begin(), row.person_ids.end(), k->second.person) ==
            row.person_ids.end())
      row.person_ids.push_back(k->second.person);
    row.candidates.push_back(
        {k != known.end() && k->second.video, !estimated, k != known.end(), hash});
  }
  const auto cover = qor_album::rows::pick_cover(row.candidates, [&](const Hash32& h) {
    const auto k = known.find(h);
    return k != known.end() && k->second.preview_ready;
  });
  // When nothing is picked, the earlier cover stays.
  if (cover) row.cover = *cover;
  return true;
}

// A split counts when the child has no state, is not merged into this parent, or has photo edits
// of its own. Otherwise the question passes to the child's own splits, and one that counts is
// enough. Example: t is split into part, part is merged back into t, but part was itself split
// into deeper, which has no state; the pair (part, deeper) then answers true for t as well.
bool split_counts(std::string_view parent, std::string_view child, const States& states,
                  std::size_t depth) {
  // Breadth first, so that a pair met again is met with no more depth left
  // than the first time: loops and repeated splits cost one visit each.
  struct Step {
    // These views point at the caller's ids and at strings inside `states`; neither may change
    // during the walk.
    std::string_view parent, child;
    std::size_t depth;
  };
  std::deque<Step> queue{{parent, child, depth}};
  std::set<std::pair<std::string_view, std::string_view>> seen{{parent, child}};
  while (!queue.empty()) {
    const auto [p, c, d] = queue.front();
    queue.pop_front();
    const auto* s = state_of(c, states);
    if (!s) return true;
    if (!s->merged_into || *s->merged_into != p || !s->photos.empty()) return true;
    // A second bound beside `seen`: a pair this deep is still judged above, but its child's splits
    // are no longer followed.
    if (d >= states.size()) continue;
    for (const auto& [next, at] : s->splits) {
      if (seen.emplace(c, next).second) queue.push_back({c, next, d + 1});
    }
  }
  return false;
}

bool edited(std::string_view id, const States& states) {
  const auto* s = state_of(id, states);
  return s && in_force(id, *s, states);
}

AlbumRow row(std::string id, std::string name) {
  AlbumRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.kind = "hand";
  r.hand_edited = true;
  return r;
}

// Marks the rows whose own id is edited, collects the in-force trip ids that no row carries, then
// offers each to the free row it overlaps most. A row receives at most one id, and an id that
// finds no free overlapping row is left for apply_edits to deal with.
void match_ids(std::vector<AlbumRow>& rows, const States& states) {
  std::set<std::string_view> current;
  for (const auto& r : rows) current.insert(r.id);
  std::vector<bool> taken(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) taken[i] = edited(rows[i].id, states);

  struct Recorded {
    std::uint64_t from, to;
    const std::string* id;
  };
  std::vector<Recorded> recorded;
  for (const auto& [id, s] : states) {
    if (!is_trip_id(id) || s.created || !s.range || current.contains(id)) continue;
    if (!in_force(id, s, states)) continue;
    recorded.push_back({s.range->first, s.range->second, &id});
  }
  // This order decides who wins a contested row: earlier start, then earlier end, then id.
  std::sort(recorded.begin(), recorded.end(), [](const Recorded& a, const Recorded& b) {
    return std::tie(a.from, a.to, *a.id) < std::tie(b.from, b.to, *b.id);
  });
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::vector<std::pair<std::size_t, std::string>> given;
  for (const auto& r : recorded) {
    // Bounds above the signed maximum would turn negative in the casts below, so such a range is
    // passed over.
    if (r.from > kMax || r.to > kMax) continue;
    std::optional<std::size_t> best;
    __int128 best_overlap = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (taken[i]) continue;
      // The difference of two 64-bit times can overflow, hence 128 bits. Counted in days, a range
      // 0 to 9 against a row 3 to 11 gives min(9, 11) - max(0, 3) = 6.
      const __int128 overlap =
          static_cast<__int128>(std::min(static_cast<std::int64_t>(r.to), rows[i].end_ms)) -
          std::max(static_cast<std::int64_t>(r.from), rows[i].start_ms);
      // Zero, where range and row touch in one instant, still matches; a negative value is a gap.
      // The strict comparison leaves a tie with the row listed first.
      if (overlap >= 0 && overlap > best_overlap) {
        best_overlap = overlap;
        best = i;
      }
    }
    if (!best) continue;
    taken[*best] = true;
    given.emplace_back(*best, *r.id);
  }
  for (auto& [i, id] : given) rows[i].id = std::move(id);
}

bool keep_row(const AlbumRow& row, const std::set<std::string, std::less<>>& gone,
              const States& states) {
  if (gone.contains(row.id)) return false;
  const auto* s = state_of(row.id, states);
  return !(s && s->deleted);
}

bool flag_and_refresh(AlbumRow& row, const States& states,
                      const std::set<std::string, std::less<>>& touched,
                      const std::set<std::string, std::less<>>& changed,
                      const Catalogue& catalogue) {
  // A row without a state keeps the flags it came with.
  if (const auto* s = state_of(row.id, states)) {
    row.clash = s->clash;
    // Once a trip's recorded edits are no longer in force, `touched` alone decides, whatever the
    // flag was before.
    if (is_trip_id(row.id) && !in_force(row.id, *s, states)) {
      row.hand_edited = touched.contains(row.id);
    } else {
      row.hand_edited = true;
    }
  }
  // Rows outside `changed` are not derived again, so they cannot be refused here.
  if (changed.contains(row.id)) return catalogue.refresh(row);
  return true;
}

void apply(std::vector<AlbumRow>& rows, const std::set<std::string, std::less<>>& gone,
           const States& states, const std::set<std::string, std::less<>>& touched,
           const std::set<std::string, std::less<>>& changed, const Catalogue& catalogue) {
  std::erase_if(rows, [&](const AlbumRow& r) { return !keep_row(r, gone, states); });
  std::erase_if(
      rows, [&](AlbumRow& r) { return !flag_and_refresh(r, states, touched, changed, catalogue); });
}

// Reads only deletion, name, photos and clash from the state; splits, merges and ranges have no
// effect here. A false return means deleted, or refused by refresh after a photo change.
bool apply_to_rule_album(AlbumRow& row, const States& states, const Catalogue& catalogue) {
  const auto* s = state_of(row.id, states);
  if (!s) return true;
  if (s->deleted) return false;
  if (s->name) row.name = *s->name;
  bool changed = false;
  for (const auto& [hash, added] : s->photos) {
    const auto listed = std::find_if(row.photos.begin(), row.photos.end(),
                                     [&](const PhotoEntry& e) { return e.first == hash; });
    if (listed != row.photos.end()) {
      if (!added) {
        std::erase_if(row.photos, [&](const PhotoEntry& e) { return e.first == hash; });
        changed = true;
      }
    } else if (added) {
      if (const auto k = catalogue.known.find(hash); k != catalogue.known.end()) {
        row.photos.emplace_back(hash, k->second.estimated);
        changed = true;
      }
    }
  }
  if (changed && !catalogue.refresh(row)) return false;
  // Recorded photo edits set the flag even if they altered nothing, for instance when the added
  // photo is unknown.
  row.hand_edited = s->name.has_value() || !s->photos.empty();
  row.clash = s->clash;
  return true;
}

void apply_to_rule_albums(std::vector<AlbumRow>& rows, const States& states,
                          const Catalogue& catalogue) {
  std::erase_if(rows, [&](AlbumRow& r) { return !apply_to_rule_album(r, states, catalogue); });
}

std::vector<PhotoEntry> added_photos(const AlbumState& state, const Catalogue& catalogue) {
  std::vector<PhotoEntry> out;
  for (const auto& [hash, added] : state.photos) {
    if (!added) continue;
    if (const auto k = catalogue.known.find(hash); k != catalogue.known.end())
      out.emplace_back(hash, k->second.estimated);
  }
  return out;
}

std::vector<std::pair<std::int64_t, Hash32>> unheld_sure_photos(const std::vector<AlbumRow>& rows,
                                                                const Catalogue& catalogue) {
  std::unordered_map<Hash32, bool> held;
  for (const auto& r : rows) {
    for (const auto& [hash, estimated] : r.photos) held.emplace(hash, true);
  }
  std::vector<std::pair<std::int64_t, Hash32>> out;
  for (const auto& [hash, k] : catalogue.known) {
    if (k.sure_place && !held.contains(hash)) out.emplace_back(k.capture_ms, hash);
  }
  // The catalogue is an unordered map, so without this sort the order would be unspecified.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first, a.second.bytes) < std::pair(b.first, b.second.bytes);
  });
  return out;
}

std::vector<PhotoEntry> entries_of(std::span<const std::pair<std::int64_t, Hash32>> pairs,
                                   const Catalogue& catalogue) {
  std::vector<PhotoEntry> out;
  for (const auto& [t, hash] : pairs) {
    if (const auto k = catalogue.known.find(hash); k != catalogue.known.end())
      out.emplace_back(hash, k->second.estimated);
  }
  return out;
}

}  // namespace qor_album::edits

namespace qor_album::edits {
namespace {

// A plain cast would turn a huge range end negative and select no photos; capped, it means "until
// the last photo". match_ids skips such ranges instead.
std::int64_t capped(std::uint64_t v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
}

bool holds(const AlbumRow& row, const Hash32& hash) {
  return std::any_of(row.photos.begin(), row.photos.end(),
                     [&](const PhotoEntry& e) { return e.first == hash; });
}

}  // namespace

void apply_edits(std::vector<AlbumRow>& rows, const States& states, const Catalogue& catalogue,
                 std::span<const std::pair<std::int64_t, Hash32>> photos) {
  std::set<std::string, std::less<>> ids;
  for (const auto& r : rows) ids.insert(r.id);
  std::set<std::string, std::less<>> changed, merged_targets;

  // 1. Albums the record knows that are no rows.
  std::vector<AlbumRow> fresh;
  for (const auto& [id, s] : states) {
    if (ids.contains(id)) continue;
    AlbumRow r;
    if (s.created) {
      r = row(id, s.name.value_or(""));
    } else if (id.starts_with(kTripIdPrefix) && s.range && in_force(id, s, states)) {
      r = row(id, s.name.value_or(""));
      const auto from = capped(s.range->first), to = capped(s.range->second);
      // Both searches need `photos` ascending by time. The second starts at `begin`, so a range
      // whose end lies before its start gives an empty span, not a reversed one. Both bounds are
      // inclusive.
      const auto begin = std::partition_point(photos.begin(), photos.end(),
                                              [&](const auto& p) { return p.first < from; });
      const auto end =
          std::partition_point(begin, photos.end(), [&](const auto& p) { return p.first <= to; });
      r.photos = entries_of({begin, end}, catalogue);
    } else {
      continue;
    }
    const auto added = added_photos(s, catalogue);
    // A photo may now be listed twice, from the range and by hand; refresh removes the duplicate.
    // Photos taken out by hand are still in and leave in step 4.
    r.photos.insert(r.photos.end(), added.begin(), added.end());
    // A created album without known photos gets no row.
    if (!catalogue.refresh(r)) continue;
    // The first seven characters of "2023-07-14" make the name "2023-07".
    if (r.name.empty()) r.name = r.start_date.substr(0, 7);
    fresh.push_back(std::move(r));
  }
  for (auto& r : fresh) {
    ids.insert(r.id);
    rows.push_back(std::move(r));
  }

  // 2. Names.
  for (auto& r : rows) {
    // Done before the splits, so that a part without a name of its own inherits the recorded one.
    if (const auto* s = state_of(r.id, states); s && s->name) r.name = *s->name;
  }

  // 3. Splits, latest first; rows split off are visited too.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows are addressed by index because the push_back below can move them and makes the list
    // longer while it is walked. The walk ends because a new row needs an id not yet in `ids`, and
    // the recorded splits are finite.
    const auto* s = state_of(rows[i].id, states);
    if (!s || s->splits.empty()) continue;
    auto splits = s->splits;
    // With photos on days 1 to 5 and splits at days 2 and 4, the later one takes 4 and 5, then the
    // earlier takes 2 and 3. The other way round, day 2 would take everything up to 5 and leave
    // nothing for day 4.
    std::stable_sort(splits.begin(), splits.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [new_id, at] : splits) {
      if (ids.contains(new_id)) continue;
      std::vector<PhotoEntry> stay, part;
      for (auto& e : rows[i].photos) {
        const auto k = catalogue.known.find(e.first);
        // The sign is tested before the cast, since a negative time would become a huge unsigned
        // one and count as later. A photo taken exactly at the split goes to the part; an unknown
        // one stays.
        const bool later = k != catalogue.known.end() && k->second.capture_ms >= 0 &&
                           static_cast<std::uint64_t>(k->second.capture_ms) >= at;
        (later ? part : stay).push_back(e);
      }
      if (part.empty()) continue;
      // This may leave the parent empty; being in `changed`, it is then dropped in step 8 unless
      // photos reach it before that.
      rows[i].photos = std::move(stay);
      AlbumRow split;
      split.id = new_id;
      const auto* ns = state_of(new_id, states);
      split.name = ns && ns->name ? *ns->name : rows[i].name;
      split.kind = rows[i].kind;
      split.photos = std::move(part);
      split.hand_edited = true;
      changed.insert(rows[i].id);
      changed.insert(new_id);
      ids.insert(new_id);
      rows.push_back(std::move(split));
    }
  }

  // 4. Photos added and taken out by hand.
  for (auto& r : rows) {
    const auto* s = state_of(r.id, states);
    if (!s) continue;
    for (const auto& [hash, added] : s->photos) {
      if (!added && holds(r, hash)) {
        std::erase_if(r.photos, [&](const PhotoEntry& e) { return e.first == hash; });
        changed.insert(r.id);
      } else if (added && !holds(r, hash)) {
        if (const auto k = catalogue.known.find(hash); k != catalogue.known.end()) {
          r.photos.emplace_back(hash, k->second.estimated);
          changed.insert(r.id);
        }
      }
    }
  }

  // 5. Merges, each to the end of its chain.
  std::vector<std::pair<std::size_t, std::size_t>> merges;  // (source, target) rows
  // The keys are views of the row ids, so `rows` must not grow or be reordered until the lookups
  // are done.
  std::unordered_map<std::string_view, std::size_t> row_at;
  for (std::size_t i = 0; i < rows.size(); ++i) row_at.emplace(rows[i].id, i);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* s = state_of(rows[i].id, states);
    if (!s || !s->merged_into) continue;
    std::string_view target = *s->merged_into;
    // For a merged into b and b into c, row a ends at c directly. The walk stops before it would
    // return to the row itself, and the step limit ends loops that do not pass through that row.
    for (std::size_t steps = 0; steps < states.size(); ++steps) {
      const auto* t = state_of(target, states);
      if (!t || !t->merged_into || *t->merged_into == rows[i].id) break;
      target = *t->merged_into;
    }
    // Catches an album recorded as merged into itself; it stays a row.
    if (target == rows[i].id) continue;
    // If the end of the chain is no row, nothing is merged and the source stays.
    if (const auto at = row_at.find(target); at != row_at.end()) merges.emplace_back(i, at->second);
  }

  // 6. Merge application.
  std::set<std::size_t> sources;
  for (const auto& [from, to] : merges) {
    sources.insert(from);
    auto moving = rows[from].photos;
    rows[to].photos.insert(rows[to].photos.end(), moving.begin(), moving.end());
    const auto* ts = state_of(rows[to].id, states);
    // True when the source was once split off this very target. Such a return undoes the split and
    // does not mark the target as edited by hand.
    const bool coming_home =
        ts && std::any_of(ts->splits.begin(), ts->splits.end(),
                          [&](const auto& split) { return split.first == rows[from].id; });
    if (!coming_home) {
      merged_targets.insert(rows[to].id);
      rows[to].hand_edited = true;
    }
    changed.insert(rows[to].id);
  }

  // 7. Removal.
  std::vector<AlbumRow> kept;
  kept.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* s = state_of(rows[i].id, states);
    // `sources` holds positions in the list as it stands, so the survivors are moved to a new list
    // instead of being erased one by one.
    if (sources.contains(i) || (s && s->deleted)) continue;
    kept.push_back(std::move(rows[i]));
  }
  rows = std::move(kept);

  // 8. Flags and refresh.
  std::erase_if(rows, [&](AlbumRow& r) {
    if (const auto* s = state_of(r.id, states)) {
      r.clash = s->clash;
      const bool plain = !s->created && !s->name && s->photos.empty() && !s->merged_into &&
                         !s->deleted && !s->clash;
      if (r.id.starts_with(kTripIdPrefix) && plain) {
        // The flag is written anew here, so the one set while merging would be lost without
        // `merged_targets`. Rows without a state skip this block and keep theirs.
        r.hand_edited = merged_targets.contains(r.id) ||
                        std::any_of(s->splits.begin(), s->splits.end(), [&](const auto& split) {
                          return split_counts(r.id, split.first, states, 0);
                        });
      } else {
        r.hand_edited = true;
      }
    }
    return changed.contains(r.id) && !catalogue.refresh(r);
  });

  // 9.
  qor_album::rows::sort_rows(rows);
}

}  // namespace qor_album::edits
