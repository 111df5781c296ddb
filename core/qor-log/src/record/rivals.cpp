#include "qor/log/record/rivals.hpp"

namespace qor_log::record {

bool rival_wins(std::uint64_t seq, const ids::Hash32& challenger, const ids::Hash32& holder,
                const ids::Hash32& genesis) {
  if (seq == 1) {
    if (holder == genesis) return false;
    if (challenger == genesis) return true;
  }
  return challenger < holder;
}

bool on_rival_branches(const SinglesOfAuthor* singles, const entry::Entry& a, const entry::Entry& b) {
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

}  // namespace qor_log::record
