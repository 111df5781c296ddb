/*
 * Decides which of two entries claiming one place is kept, and whether two entries lie on rival
 * branches, by following predecessor hashes through an author's singles. The pairwise test walks
 * afresh on every call, while RivalTest fixes one entry and remembers its walks for testing many
 * singles against it. Both report no rivalry when a walk breaks off before the place just above
 * the earlier entry.
 */
#include "qor/record/family/record/rivals.hpp"

#include <vector>

namespace qor_record::record {

bool rival_wins(std::uint64_t seq, const ids::Hash32& challenger, const ids::Hash32& holder,
                const ids::Hash32& genesis) {
  if (seq == 1) {
    if (holder == genesis) return false;
    if (challenger == genesis) return true;
  }
  // Equal hashes do not win, so the holder stays.
  return challenger < holder;
}

bool on_rival_branches(const SinglesOfAuthor* singles, const entry::Entry& a,
                       const entry::Entry& b) {
  // For seqs 5 and 2 the walk goes down from 5 to the entry at 3, and they are rivals if that
  // entry does not name the one at 2 as its predecessor.
  const entry::Entry& later = a.seq() >= b.seq() ? a : b;
  const entry::Entry& earlier = a.seq() >= b.seq() ? b : a;
  const std::uint64_t target = earlier.seq() + 1;
  const entry::Entry* current = &later;
  // Hashes name their predecessors, so the walk has no cycle; the bound
  // only guards against a walk longer than the singles themselves.
  std::size_t steps = singles ? singles->size() + 1 : 1;
  while (current->seq() != target) {
    if (!current->prev() || !singles || steps-- == 0) return false;
    const entry::Entry* found = nullptr;
    for (const auto& [key, e] : *singles) {
      if (e.hash() == *current->prev()) {
        found = &e;
        break;
      }
    }
    if (!found) return false;
    current = found;
  }
  return !(current->prev() && *current->prev() == earlier.hash());
}

// Keeps pointers to the singles and to the entry, so both must stay in place and unchanged while
// the test is used.
RivalTest::RivalTest(const SinglesOfAuthor& singles, const entry::Entry& e)
    : e_(e), target_(e.seq() + 1) {
  for (const auto& [key, s] : singles) by_hash_.emplace(s.hash(), &s);
  // Hashes name their predecessors, so the walk visits each single at
  // most once; the bound only mirrors the one-walk test's.
  const entry::Entry* current = &e;
  for (std::size_t steps = by_hash_.size() + 1;;) {
    below_e_.try_emplace(current->seq(), current);
    if (!current->prev() || steps-- == 0) break;
    current = single_with_hash(*current->prev());
    if (current == nullptr) break;
  }
}

const entry::Entry* RivalTest::single_with_hash(const ids::Hash32& h) const {
  auto it = by_hash_.find(h);
  return it == by_hash_.end() ? nullptr : it->second;
}

const entry::Entry* RivalTest::reach_target(const entry::Entry& from) {
  std::vector<const entry::Entry*> path;
  const entry::Entry* current = &from;
  const entry::Entry* found = nullptr;
  for (std::size_t steps = by_hash_.size() + 1;;) {
    if (current->seq() == target_) {
      found = current;
      break;
    }
    if (auto known = reached_.find(current->hash()); known != reached_.end()) {
      found = known->second;
      break;
    }
    path.push_back(current);
    if (!current->prev() || steps-- == 0) break;
    current = single_with_hash(*current->prev());
    if (current == nullptr) break;
  }
  // The whole path shares one result, null included: after a walk from seq 7 through 6, a query
  // for 6 ends at its first lookup.
  for (const entry::Entry* p : path) reached_.emplace(p->hash(), found);
  return found;
}

bool RivalTest::operator()(const entry::Entry& s) {
  const entry::Entry* at_target = nullptr;
  const entry::Entry* earlier = nullptr;
  if (s.seq() >= e_.seq()) {
    at_target = reach_target(s);
    earlier = &e_;
  } else {
    // Here the fixed entry is the later one, and its own line was already walked by the
    // constructor.
    auto it = below_e_.find(s.seq() + 1);
    at_target = it == below_e_.end() ? nullptr : it->second;
    earlier = &s;
  }
  if (at_target == nullptr) return false;
  return !(at_target->prev() && *at_target->prev() == earlier->hash());
}

}  // namespace qor_record::record
