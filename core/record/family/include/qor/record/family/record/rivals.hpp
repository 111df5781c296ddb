#pragma once
// How rival entries of one author are told apart and settled, the same way
// on every device.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::record {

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
bool on_rival_branches(const SinglesOfAuthor* singles, const entry::Entry& a,
                       const entry::Entry& b);

// `on_rival_branches(&singles, s, e)` for one entry `e` and any single `s`
// of the same author, each answer in about log time. Asked of every single
// for every arriving entry, one walk per pair would take time cubic in the
// number of singles, which an author could drive up without bound. The
// singles are indexed by hash once, the walk down from `e` is made once,
// and the walks down from the singles share their steps. The singles must
// not change while the test is used.
class RivalTest {
 public:
  RivalTest(const SinglesOfAuthor& singles, const entry::Entry& e);
  bool operator()(const entry::Entry& s);

 private:
  const entry::Entry* single_with_hash(const ids::Hash32& h) const;
  // Where the walk down from `from` meets seq `target_`, or null.
  const entry::Entry* reach_target(const entry::Entry& from);

  const entry::Entry& e_;
  std::uint64_t target_;  // the place just after `e_`
  std::map<ids::Hash32, const entry::Entry*> by_hash_;
  std::map<std::uint64_t, const entry::Entry*>
      below_e_;  // first entry met at each seq walking down from `e_`
  std::map<ids::Hash32, const entry::Entry*>
      reached_;  // single -> its walk's entry at `target_`, or null
};

}  // namespace qor_record::record
