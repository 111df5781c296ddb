/*
 * Orders the album list and maps trip album ids that are gone to the ids that took their place.
 * The map is built in two steps: vanished trips are matched to current ones by shared photos, then
 * entries of the previous map are carried over, redirected through the new matches where their
 * target is gone too. Passing each result into the next call therefore keeps chains resolved to
 * the latest id.
 */
#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "qor/album/rows/row.hpp"

namespace qor_album::rows {

void sort_rows(std::vector<AlbumRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const AlbumRow& a, const AlbumRow& b) {
    if (a.start_ms != b.start_ms) return a.start_ms > b.start_ms;
    return a.id < b.id;
  });
}

MovedIds moved_ids(const std::vector<AlbumRow>* previous, const MovedIds& previous_moved,
                   const std::vector<AlbumRow>& rows) {
  MovedIds out;
  if (!previous) return out;
  std::set<std::string_view> current;
  for (const auto& r : rows) current.insert(r.id);
  std::vector<const AlbumRow*> vanished;
  for (const auto& r : *previous) {
    if (r.kind == "trip" && !current.contains(r.id)) vanished.push_back(&r);
  }

  // Each vanished trip goes to the new trip sharing the most of the two
  // albums' photos, when that is at least half of them.
  if (!vanished.empty()) {
    // From each photo to the trips holding it, so that an old trip is compared only with trips
    // that share a photo with it.
    std::unordered_map<qor_record::ids::Hash32, std::vector<std::size_t>> holders;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].kind != "trip") continue;
      for (const auto& [hash, estimated] : rows[i].photos) holders[hash].push_back(i);
    }
    for (const auto* old : vanished) {
      std::unordered_map<std::size_t, std::uint64_t> count;
      for (const auto& [hash, estimated] : old->photos) {
        if (const auto it = holders.find(hash); it != holders.end()) {
          for (const auto i : it->second) ++count[i];
        }
      }
      const auto old_n = static_cast<__int128>(old->photos.size());
      std::optional<std::size_t> best;
      __int128 best_count = 0, best_union = 1;
      for (const auto& [i, c128] : count) {
        const __int128 c = c128;
        __int128 all = old_n + static_cast<__int128>(rows[i].photos.size()) - c;
        // Hashes listed more than once can count higher than the sizes: one photo twice in both
        // albums counts 4, and 2 + 2 - 4 is 0.
        if (all < 1) all = 1;
        bool better = !best;
        if (!better) {
          // Compares c / all with best_count / best_union by cross-multiplying, so nothing is
          // rounded. Ties go to more shared photos, then to the earlier row, which keeps the
          // unordered map's order out of the result.
          const __int128 lhs = c * best_union, rhs = best_count * all;
          better = lhs > rhs || (lhs == rhs && (c > best_count || (c == best_count && i < *best)));
        }
        if (better) {
          best = i;
          best_count = c;
          best_union = all;
        }
      }
      // A trip of 10 split into two halves shares 5 of a union of 10 with each, and 2 * 5 >= 10
      // still gives it a successor.
      if (best && 2 * best_count >= best_union) out.emplace(old->id, rows[*best].id);
    }
  }

  // Earlier moves follow along while their target lives or moved now; the
  // map is ordered, so the ones carried past the limit are always the same.
  const std::size_t made = out.size();
  const std::size_t room = made >= kMovedCarried ? 0 : kMovedCarried - made;
  MovedIds carried;
  for (const auto& [earlier, target] : previous_moved) {
    if (carried.size() >= room) break;
    // An id in use again needs no redirect, and a match made now wins over an older one.
    if (current.contains(earlier) || out.contains(earlier)) continue;
    if (current.contains(target)) {
      carried.emplace(earlier, target);
    } else if (const auto moved = out.find(target); moved != out.end()) {
      carried.emplace(earlier, moved->second);
    }
  }
  out.merge(carried);
  return out;
}

}  // namespace qor_album::rows
