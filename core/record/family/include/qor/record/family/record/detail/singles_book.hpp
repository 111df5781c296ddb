#pragma once
// What the record keeps about its singles so that taking in one more entry
// costs the same however many singles an author has: whether an author's
// singles and tags were left settled, and how many pairs of neighbouring
// seqs among an author's singles are out of clock order. The record's own;
// nothing outside it reads this.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "qor/record/family/record/lost_branch.hpp"
#include "qor/record/family/store/tag.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::record::detail {

using Place = std::pair<std::uint64_t, ids::Hash32>;  // (seq, hash)
// One author's singles and tags by place, as the record keeps them.
using SinglesOfAuthor = std::map<Place, entry::Entry>;
using TagsOfAuthor = std::map<Place, store::Tag>;

class SinglesBook {
 public:
  // ---- settling ----
  // Settled: no single or tag of the author names an entry off the chain's
  // reach as its predecessor, and no two share a seq and a predecessor.
  // Whoever adds a single or tag, sets an entry aside or changes the lost
  // branches of an author either shows that the author stays settled or
  // calls `unsettle`; removing singles or tags keeps an author settled.
  bool settled(const ids::DeviceId& author) const { return settled_.contains(author); }
  void set_settled(const ids::DeviceId& author) { settled_.insert(author); }
  void unsettle(const ids::DeviceId& author) { settled_.erase(author); }

  // ---- clock order ----
  // Whether every single of the author has an earlier clock than every
  // single of a greater seq. Counted in full the first time it is asked
  // after `forget`, then kept by `before_change` and `after_change`.
  bool clock_ordered(const ids::DeviceId& author, const SinglesOfAuthor* singles);
  // Called around every change of the author's singles at one seq, with the
  // singles before and after the change (null when the author has none).
  void before_change(const ids::DeviceId& author, const SinglesOfAuthor* singles,
                     std::uint64_t seq);
  void after_change(const ids::DeviceId& author, const SinglesOfAuthor* singles, std::uint64_t seq);
  // The count is made again from the singles when next asked.
  void forget(const ids::DeviceId& author) { out_of_order_.erase(author); }

 private:
  std::set<ids::DeviceId> settled_;
  // Pairs of neighbouring seqs whose clocks overlap, by author; an author
  // absent has not been counted since the last `forget`.
  std::map<ids::DeviceId, std::size_t> out_of_order_;
};

// Whether `hash` names an entry of the author that can never join its
// chain: one set aside or one of a lost branch.
bool off_chain(const std::map<ids::DeviceId, std::set<ids::Hash32>>& set_aside,
               const std::vector<LostBranch>& lost, const ids::DeviceId& author,
               const ids::Hash32& hash);

// Whether a settled author stays settled with the single or tag at `place`
// just added (already in its map): its predecessor is not off the chain, no
// other single or tag has its seq and predecessor, and it is not both a
// single and a tag. False also where settling would merely find nothing:
// the caller then settles in full.
bool stays_settled(const SinglesOfAuthor* singles, const TagsOfAuthor* tags, const Place& place,
                   const std::optional<ids::Hash32>& prev, bool prev_off_chain);

// Whether every single at the nearest seq below `e`'s has an earlier clock
// than `e`, and every single at the nearest seq above a later one. With the
// author's singles in clock order this puts `e` in order with all of them.
bool between_neighbours(const SinglesOfAuthor& singles, const entry::Entry& e);

}  // namespace qor_record::record::detail
