/*
 * Presents the chains and the singles of all authors as one sequence, chains first, without
 * copying entries. Each iterator holds an author position and an entry position for the part it is
 * in, and settle() moves it on to the next real entry after begin() or a step.
 */
#include "qor/record/family/record/record.hpp"

namespace qor_record::record {

using Walk = FamilyRecord::EntryWalk;

// Skips authors with nothing left and switches from chains to singles once. An inner iterator is
// set only after its author is known not to be the end.
void Walk::iterator::settle() {
  while (in_chains_) {
    if (chain_author_ == chains_->end()) {
      in_chains_ = false;
      single_author_ = singles_->begin();
      if (single_author_ != singles_->end()) single_it_ = single_author_->second.begin();
      break;
    }
    if (chain_it_ != chain_author_->second.end()) return;
    if (++chain_author_ != chains_->end()) chain_it_ = chain_author_->second.begin();
  }
  while (single_author_ != singles_->end() && single_it_ == single_author_->second.end()) {
    if (++single_author_ != singles_->end()) single_it_ = single_author_->second.begin();
  }
}

Walk::iterator& Walk::iterator::operator++() {
  if (in_chains_) {
    ++chain_it_;
  } else {
    ++single_it_;
  }
  settle();
  return *this;
}

bool Walk::iterator::operator==(const iterator& o) const {
  if (in_chains_ != o.in_chains_) return false;
  if (in_chains_) return chain_author_ == o.chain_author_ && chain_it_ == o.chain_it_;
  if (single_author_ != o.single_author_) return false;
  // At the end the inner iterators are not compared, because end() leaves single_it_ unset.
  return single_author_ == singles_->end() || single_it_ == o.single_it_;
}

Walk::iterator Walk::begin() const {
  iterator it;
  it.chains_ = chains_;
  it.singles_ = singles_;
  it.chain_author_ = chains_->begin();
  if (it.chain_author_ != chains_->end()) it.chain_it_ = it.chain_author_->second.begin();
  it.settle();
  return it;
}

Walk::iterator Walk::end() const {
  iterator it;
  it.chains_ = chains_;
  it.singles_ = singles_;
  it.in_chains_ = false;
  it.chain_author_ = chains_->end();
  it.single_author_ = singles_->end();
  return it;
}

FamilyRecord::EntryWalk FamilyRecord::all_entries() const { return EntryWalk(chains_, singles_); }

}  // namespace qor_record::record
