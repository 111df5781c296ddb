/*
 * Checks the form of a checkpoint entry and writes nothing to the state. The state hash and the
 * entry count are read for their type alone and are not compared with the current state.
 */
#include <algorithm>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/rule_sets.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

fold::Outcome Checkpoint::apply(fold::ApplyCx& cx) const {
  if (!detail::author_has_role_code(cx, {1})) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto fold_version = body.uint(0, "fold_version");
  if (!fold_version) return invalid(fold_version);
  const auto covers = body.array(1, "covers");
  if (!covers) return invalid(covers);

  // Points at the device ID of the item before, inside the body's array; null marks the first
  // item, which has nothing to follow.
  const qor_cbor::Bytes* previous = nullptr;
  for (const qor_cbor::Value& item : *covers) {
    const qor_cbor::Array* pair = item.as_array();
    // An item that is no array or has fewer than two elements gives null here. The condition below
    // tests that null first, so `(*pair)[1]` is reached only when it exists.
    const qor_cbor::Bytes* device = pair && pair->size() >= 2 ? (*pair)[0].as_bytes() : nullptr;
    if (device == nullptr || device->size() != 32 || !(*pair)[1].as_uint()) {
      return invalid("covers: items must be [device ID, seq]");
    }
    // Ascending device IDs, each once, so that one state has one checkpoint
    // form.
    if (pair->size() != 2 ||
        (previous != nullptr && !std::lexicographical_compare(previous->begin(), previous->end(),
                                                              device->begin(), device->end()))) {
      // The comparison is strict, so after an ID ending in 02 both 02 again and 01 are refused. A
      // pair with a third element gets this text too, having passed the looser size test above.
      return invalid("covers: sorted by device ID, each once");
    }
    previous = device;
  }

  const auto state_hash = body.fixed<32>(2, "state_hash");
  if (!state_hash) return invalid(state_hash);
  const auto entries = body.uint(3, "entries");
  if (!entries) return invalid(entries);
  return {};
}

}  // namespace qor_record::rules::other
