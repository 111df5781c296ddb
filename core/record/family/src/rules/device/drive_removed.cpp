/*
 * Retires a drive by its 16-byte identifier, after checking the author and that the drive was
 * added and not yet removed. Removal is a second marker in the state, not the deletion of the
 * first one.
 */
#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/devices.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/ids.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::membership {

using detail::invalid;

fold::Outcome DriveRemoved::apply(fold::ApplyCx& cx) const {
  // A member Photo home only: the root key alone does not manage drives.
  if (!detail::author_has_role_code(cx, {1})) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto drive_r = body.fixed<16>(0, "drive");
  if (!drive_r) return invalid(drive_r);
  const ids::DriveId drive{*drive_r};

  if (!cx.state().contains(drive_key(drive, "added"))) return invalid("drive not added");
  if (cx.state().contains(drive_key(drive, "removed"))) return invalid("drive removed already");

  // The "added" key stays: DriveAdded and MirrorStatus test both keys, so the identifier counts as
  // used and status reports for it are refused.
  cx.set(drive_key(drive, "removed"), true);
  return {};
}

}  // namespace qor_record::rules::membership
