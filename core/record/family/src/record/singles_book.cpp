/*
 * Answers two kinds of question about one author's single entries: whether their clocks rise along
 * with their seqs, and whether a new entry or tag leaves an earlier settling valid. The clock
 * answer comes from a cached count of neighbouring seq pairs that overlap, where zero means
 * ordered. The first clock_ordered call for an author does the full count; after that
 * before_change and after_change adjust it by looking around the changed seq. They have to bracket
 * each change to the singles, or the count drifts from the map.
 */
#include "qor/record/family/record/detail/singles_book.hpp"

#include <iterator>
#include <optional>

namespace qor_record::record::detail {

namespace {

using Hlc = hlc::Hlc;

struct Clocks {
  Hlc earliest;
  Hlc latest;
};

// The earliest and latest clock among the singles at `seq`, if any.
std::optional<Clocks> clocks_at(const SinglesOfAuthor& singles, std::uint64_t seq) {
  std::optional<Clocks> out;
  // Keys sort by seq first, so the singles of one seq lie side by side and the scan can stop at
  // the first other seq.
  for (auto it = singles.lower_bound({seq, ids::Hash32{}});
       it != singles.end() && it->first.first == seq; ++it) {
    const Hlc& c = it->second.hlc();
    if (!out) {
      out = Clocks{c, c};
    } else {
      if (c < out->earliest) out->earliest = c;
      if (out->latest < c) out->latest = c;
    }
  }
  return out;
}

std::optional<std::uint64_t> seq_below(const SinglesOfAuthor& singles, std::uint64_t seq) {
  // The entry just before the first single at `seq` or higher has the nearest lower seq. With
  // singles at 1, 1 and 4, asking below 4 gives 1 and asking below 1 gives nothing. `seq` itself
  // need not be present.
  auto it = singles.lower_bound({seq, ids::Hash32{}});
  if (it == singles.begin()) return std::nullopt;
  return std::prev(it)->first.first;
}

std::optional<std::uint64_t> seq_above(const SinglesOfAuthor& singles, std::uint64_t seq) {
  auto it = singles.lower_bound({seq, ids::Hash32{}});
  while (it != singles.end() && it->first.first == seq) ++it;
  if (it == singles.end()) return std::nullopt;
  return it->first.first;
}

// Whether some single at `low` has a clock no earlier than some single at
// `high`.
bool overlap(const SinglesOfAuthor& singles, std::uint64_t low, std::uint64_t high) {
  const auto a = clocks_at(singles, low);
  const auto b = clocks_at(singles, high);
  // Equal clocks count as an overlap: a low seq with clocks 3 to 7 and a high seq with 7 to 9
  // overlap, because 7 is not less than 7.
  return a && b && !(a->latest < b->earliest);
}

// The pairs of neighbouring seqs, among those present, that include `seq`
// or straddle it and overlap: the only pairs a change at `seq` can make or
// unmake.
std::size_t overlaps_around(const SinglesOfAuthor* singles, std::uint64_t seq) {
  if (singles == nullptr || singles->empty()) return 0;
  const auto below = seq_below(*singles, seq);
  const auto above = seq_above(*singles, seq);
  // With seqs 1 and 3 present, a change at 2 first sees the pair (1, 3); once 2 is in, that pair
  // is no longer neighbouring and (1, 2) and (2, 3) take its place.
  if (!clocks_at(*singles, seq)) return below && above && overlap(*singles, *below, *above) ? 1 : 0;
  std::size_t n = 0;
  if (below && overlap(*singles, *below, seq)) ++n;
  if (above && overlap(*singles, seq, *above)) ++n;
  return n;
}

std::size_t count_overlaps(const SinglesOfAuthor& singles) {
  std::size_t n = 0;
  std::optional<Clocks> previous;
  for (auto it = singles.begin(); it != singles.end();) {
    const std::uint64_t seq = it->first.first;
    // The optional cannot be empty here, since `it` stands on a single of this seq. The inner loop
    // below then steps past the whole seq, which is why the outer loop has no step of its own.
    const Clocks here = *clocks_at(singles, seq);
    if (previous && !(previous->latest < here.earliest)) ++n;
    previous = here;
    while (it != singles.end() && it->first.first == seq) ++it;
  }
  return n;
}

template <class Map, class PrevOf>
bool shares_seq_and_prev(const Map* places, const Place& place,
                         const std::optional<ids::Hash32>& prev, PrevOf prev_of) {
  if (places == nullptr) return false;
  for (auto it = places->lower_bound({place.first, ids::Hash32{}});
       it != places->end() && it->first.first == place.first; ++it) {
    // The place itself is skipped, because a caller may have stored the new item already. Two
    // items that both lack a prev compare equal and so count as sharing it.
    if (it->first != place && prev_of(it->second) == prev) return true;
  }
  return false;
}

}  // namespace

bool off_chain(const std::map<ids::DeviceId, std::set<ids::Hash32>>& set_aside,
               const std::vector<LostBranch>& lost, const ids::DeviceId& author,
               const ids::Hash32& hash) {
  if (auto it = set_aside.find(author); it != set_aside.end() && it->second.contains(hash))
    return true;
  for (const LostBranch& b : lost) {
    if (b.author != author) continue;
    for (const entry::Entry& e : b.entries) {
      if (e.hash() == hash) return true;
    }
  }
  return false;
}

bool stays_settled(const SinglesOfAuthor* singles, const TagsOfAuthor* tags, const Place& place,
                   const std::optional<ids::Hash32>& prev, bool prev_off_chain) {
  if (prev_off_chain) return false;
  // A single and a tag at the same place, a prev that is off the chain, or a rival with the same
  // seq and prev each mean that the author has to be settled again.
  if (singles && tags && singles->contains(place) && tags->contains(place)) return false;
  const auto single_prev = [](const entry::Entry& e) { return e.prev(); };
  const auto tag_prev = [](const store::Tag& t) { return t.prev; };
  return !shares_seq_and_prev(singles, place, prev, single_prev) &&
         !shares_seq_and_prev(tags, place, prev, tag_prev);
}

bool SinglesBook::clock_ordered(const ids::DeviceId& author, const SinglesOfAuthor* singles) {
  auto it = out_of_order_.find(author);
  if (it == out_of_order_.end()) {
    it = out_of_order_.emplace(author, singles ? count_overlaps(*singles) : 0).first;
  }
  return it->second == 0;
}

// Call this while `singles` still holds the old content, and after_change with the same seq once
// it holds the new. An author not counted yet is skipped, as the first clock_ordered call reads
// the map as it then stands.
void SinglesBook::before_change(const ids::DeviceId& author, const SinglesOfAuthor* singles,
                                std::uint64_t seq) {
  if (auto it = out_of_order_.find(author); it != out_of_order_.end())
    it->second -= overlaps_around(singles, seq);
}

void SinglesBook::after_change(const ids::DeviceId& author, const SinglesOfAuthor* singles,
                               std::uint64_t seq) {
  if (auto it = out_of_order_.find(author); it != out_of_order_.end())
    it->second += overlaps_around(singles, seq);
}

// Compares `e` with each single at the nearest seq on either side, strictly: neighbours at clocks
// 5 and 9 admit 6 to 8 but not 5 or 9. Singles at the seq of `e` are ignored, and a missing
// neighbour sets no limit.
bool between_neighbours(const SinglesOfAuthor& singles, const entry::Entry& e) {
  if (const auto below = seq_below(singles, e.seq())) {
    for (auto it = singles.lower_bound({*below, ids::Hash32{}});
         it != singles.end() && it->first.first == *below; ++it) {
      if (!(it->second.hlc() < e.hlc())) return false;
    }
  }
  if (const auto above = seq_above(singles, e.seq())) {
    for (auto it = singles.lower_bound({*above, ids::Hash32{}});
         it != singles.end() && it->first.first == *above; ++it) {
      if (!(it->second.hlc() > e.hlc())) return false;
    }
  }
  return true;
}

}  // namespace qor_record::record::detail
