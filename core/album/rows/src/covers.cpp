/*
 * Picks the cover in one pass, keeping the best candidate so far; as ties go to the smaller hash,
 * the order of the list does not matter.
 */
#include "qor/album/rows/covers.hpp"

#include <tuple>

namespace qor_album::rows {

std::optional<qor_record::ids::Hash32> pick_cover(std::span<const CoverCandidate> candidates,
                                                  const ReadyTest& ready) {
  const CoverCandidate* best = nullptr;
  std::tuple<bool, bool, bool> best_key{};
  for (const auto& c : candidates) {
    // An empty function would throw when called, so it is tested first; without one, no candidate
    // counts as shown.
    const bool shown = c.known && ready && ready(c.hash);
    const std::tuple key{c.is_video, !shown, !c.own_place};
    if (!best || key < best_key || (key == best_key && c.hash.bytes < best->hash.bytes)) {
      best = &c;
      best_key = key;
    }
  }
  if (!best) return std::nullopt;
  return best->hash;
}

}  // namespace qor_album::rows
