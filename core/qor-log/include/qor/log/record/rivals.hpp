#pragma once
// How rival entries of one author are told apart and settled, the same way
// on every device.

#include <cstdint>
#include <map>
#include <utility>

#include "qor/log/entry.hpp"
#include "qor/log/ids.hpp"

namespace qor_log::record {

// Whether `challenger` takes place `seq` from `holder`: at seq 1 the
// family's genesis entry wins whichever it is, otherwise the smaller hash
// (bytes compared unsigned, from the first).
bool rival_wins(std::uint64_t seq, const ids::Hash32& challenger, const ids::Hash32& holder,
                const ids::Hash32& genesis);

// One author's singles by (seq, hash).
using SinglesOfAuthor = std::map<std::pair<std::uint64_t, ids::Hash32>, entry::Entry>;

// Whether two entries of one author lie on rival branches: the later one's
// line of predecessors, followed through the singles, reaches the place
// just after the earlier one by another entry than the earlier one's
// successor. Entries of one seq are never rivals by this test.
bool on_rival_branches(const SinglesOfAuthor* singles, const entry::Entry& a, const entry::Entry& b);

}  // namespace qor_log::record
