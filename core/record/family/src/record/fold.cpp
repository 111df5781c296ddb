// Keeping the folded state equal to the fold of every entry held: extended
// in place in the common case, folded from scratch when it must be.

#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/state.hpp"

namespace qor_record::record {

void FamilyRecord::fold_new(std::span<const Entry* const> added) {
  if (added.empty()) return;
  if (!fold_.try_extend_placed(added, chains_, singles_)) refold();
}

void FamilyRecord::fold_new(std::span<const Entry> added) {
  std::vector<const Entry*> refs;
  refs.reserve(added.size());
  for (const auto& e : added) refs.push_back(&e);
  fold_new(refs);
}

void FamilyRecord::refold() {
  std::vector<const Entry*> all;
  for (const Entry& e : all_entries()) all.push_back(&e);
  fold_ = fold::Fold::from_scratch(anchor(), registry_, all);
}

bool FamilyRecord::may_leave() const {
  const auto& me = identity_.me;
  if (!state().is_member(me)) return false;
  if (state().role_code(me) == std::optional<std::uint64_t>(1)) return false;
  return !fold_.context().photo_home_devices.contains(me);
}

}  // namespace qor_record::record
