#pragma once
// Which trip of one list is the same trip as a trip of another list,
// although their photos may differ a little: trips are computed again
// whenever the photos or the trip rule change, and what was said about the
// old trip (when it was first seen, whether it was opened) must follow it.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qor/record/formats/ids.hpp"

namespace qor_album::trip_match {

using Pair = std::pair<std::size_t, std::size_t>;

// Pairs (i, j) of trips that share more than half of the smaller trip:
// a trip of `first` counts its entries (a repeated photo each time), a
// trip of `second` its distinct photos. Greedy one-to-one by shared count,
// ties by i then j; given back ordered by i, then j.
template <class T, class Hash = std::hash<T>>
std::vector<Pair> same_trips(std::span<const std::span<const T>> first,
                             std::span<const std::span<const T>> second) {
  std::vector<std::unordered_set<T, Hash>> sets;
  sets.reserve(second.size());
  for (const auto& trip : second) sets.emplace_back(trip.begin(), trip.end());

  struct Candidate {
    std::size_t shared, i, j;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i].empty()) continue;
    for (std::size_t j = 0; j < second.size(); ++j) {
      const auto& set = sets[j];
      if (set.empty()) continue;
      std::size_t shared = 0;
      for (const T& item : first[i]) shared += set.contains(item) ? 1 : 0;
      const std::size_t smaller = std::min(set.size(), first[i].size());
      if (2 * shared > smaller) candidates.push_back({shared, i, j});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.shared != b.shared) return a.shared > b.shared;
    if (a.i != b.i) return a.i < b.i;
    return a.j < b.j;
  });
  std::vector<bool> taken_i(first.size()), taken_j(second.size());
  std::vector<Pair> pairs;
  for (const auto& c : candidates) {
    if (taken_i[c.i] || taken_j[c.j]) continue;
    taken_i[c.i] = taken_j[c.j] = true;
    pairs.emplace_back(c.i, c.j);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// The trips of photo hashes, as the album lists give them.
std::vector<Pair> same_trips(const std::vector<std::vector<qor_record::ids::Hash32>>& first,
                             const std::vector<std::vector<qor_record::ids::Hash32>>& second);

}  // namespace qor_album::trip_match
