// A device leaves the family: removed by a Photo home or the root key, or
// by itself. A second removal of a removed device can only make it
// stricter: a harsher reason or an earlier cut.

#include <algorithm>

#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/body.hpp"
#include "rules/membership/common.hpp"

namespace qor_record::rules::membership {

namespace {

// Sold, replaced or left: the device's entries stay trusted.
bool is_mild(std::uint64_t reason) {
  // Every other code counts as harsh, including one that has no name here.
  return reason == body::reason::kSoldOrReplaced || reason == body::reason::kLeft;
}

// The items are told apart by position only, so their order must match what state.removal reads
// back.
qor_cbor::Value removed_value(std::uint64_t reason, std::uint64_t cut_seq, bool by_root) {
  return qor_cbor::Value::array(
      {qor_cbor::Value(reason), qor_cbor::Value(cut_seq), qor_cbor::Value(by_root ? 1u : 0u)});
}

}  // namespace

// Settles who may remove, then whether the reason fits the author, then writes a first removal or
// tightens an earlier one. The state slot and the removal period in the fold context must change
// together.
fold::Outcome DeviceRemoved::apply(fold::ApplyCx& cx) const {
  Body body(cx.entry().body());
  const state::State& state = cx.state();

  // Peeks at the device before the checked reads, because the permission rule depends on whether
  // the author names itself. A missing or malformed field makes self false, and the fixed read
  // below then refuses it.
  const auto named = cx.entry().body().get_u(0);
  const bool self = named != nullptr && named->as_fixed<32>() == cx.author().bytes;
  if (self) {
    // A device already removed stops here, so it cannot tighten its own removal.
    if (!state.is_member(cx.author())) return detail::not_allowed();
  } else if (auto ok = cx.require_author({state::Role::photo_home}, true); !ok) {
    return ok;
  }

  auto device_bytes = body.fixed<32>(0, "device");
  if (!device_bytes) return detail::refuse(device_bytes.error());
  auto reason = body.uint(1, "reason");
  if (!reason) return detail::refuse(reason.error());
  auto cut_seq = body.uint(2, "cut_seq");
  if (!cut_seq) return detail::refuse(cut_seq.error());
  const ids::DeviceId device{*device_bytes};

  const bool by_root = cx.author_is_root();
  const bool photo_home = detail::author_is_photo_home(cx);
  // Only a self-removal asks this, and then the author is the device.
  const bool was_photo_home = !photo_home && cx.context().photo_home_devices.contains(cx.author());

  if (*reason == body::reason::kLeft) {
    if (!self)
      return detail::refuse(R"(the reason "left" is only for a device that removes itself)");
    if (photo_home) return detail::refuse(R"(a Photo home does not use the reason "left")");
    if (was_photo_home)
      return detail::refuse(
          "a device that was a Photo home is removed by a Photo home, not by itself");
    // A device that leaves with its entry 12 must give cut_seq 12, so it cannot place its own cut
    // anywhere else.
    if (*cut_seq != cx.entry().seq())
      return detail::refuse(R"(a removal with the reason "left" has cut_seq equal to its own seq)");
  } else if (self) {
    if (was_photo_home)
      return detail::refuse(
          "a device that was a Photo home is removed by a Photo home, not by itself");
    if (!photo_home)
      return detail::refuse(
          R"(a device that is not a Photo home removes itself only with the reason "left")");
  }

  // This also holds for a device removed earlier, which lets a second removal reach the merge
  // below.
  if (!state.was_added(device)) return detail::refuse("not a device of the family");

  fold::FoldContext& context = cx.context();
  const std::string key = state::keys::device(device, "removed");
  if (state.is_member(device)) {
    cx.set(key, removed_value(*reason, *cut_seq, by_root));
    // The map keeps an index, not a pointer, since a later push_back may move the periods.
    context.removal_periods.push_back(fold::RemovalPeriod{std::nullopt, device, *reason, *cut_seq});
    context.open_removals[device] = context.removal_periods.size() - 1;
    return {};
  }

  auto old = state.removal(device);
  if (!old) return detail::refuse("removal state unreadable");
  // Only a step from mild to harsh replaces the reason, and the smaller cut wins. An old removal
  // as sold with cut 40, followed by a harsh one with cut 50, ends as the harsh reason with cut
  // 40.
  const std::uint64_t merged_reason =
      is_mild(old->reason) && !is_mild(*reason) ? *reason : old->reason;
  const std::uint64_t merged_cut = std::min(*cut_seq, old->cut_seq);
  // With an old cut of 40 and no harsher reason, a new cut of 50 is refused here, while 30 goes
  // on.
  if (*cut_seq >= old->cut_seq && merged_reason == old->reason) {
    return detail::refuse("removed already; this removal changes nothing");
  }
  // The root flag sticks: it stays 1 once either removal came from the root key.
  cx.set(key, removed_value(merged_reason, merged_cut, old->by_root || by_root));
  // The open period is changed in place, so a tightened removal does not become a second period.
  if (auto it = context.open_removals.find(device);
      it != context.open_removals.end() && it->second < context.removal_periods.size()) {
    fold::RemovalPeriod& period = context.removal_periods[it->second];
    period.reason = merged_reason;
    period.cut_seq = merged_cut;
  }
  return {};
}

}  // namespace qor_record::rules::membership
