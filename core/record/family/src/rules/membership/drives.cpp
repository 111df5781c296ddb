// A USB Mirror drive joins the family. Its identifier is never reused:
// a drive once removed stays removed.

#include "qor/record/family/rules/body.hpp"
#include "rules/membership/common.hpp"

namespace qor_record::rules::membership {

// The false shuts out the root key when it holds no Photo home role.
fold::Outcome DriveAdded::apply(fold::ApplyCx& cx) const {
  if (auto ok = cx.require_author({state::Role::photo_home}, false); !ok) return ok;
  Body body(cx.entry().body());
  auto drive_bytes = body.fixed<16>(0, "drive");
  if (!drive_bytes) return detail::refuse(drive_bytes.error());
  auto name = body.text(1, "name");
  if (!name) return detail::refuse(name.error());
  auto fs = body.text(2, "fs");
  if (!fs) return detail::refuse(fs.error());
  if (auto ok = detail::check_name(*name, "name"); !ok) return ok;
  if (auto ok = detail::check_name(*fs, "fs"); !ok) return ok;
  const ids::DriveId drive{*drive_bytes};
  // Either key is enough to count the identifier as used.
  if (cx.state().contains(drive_key(drive, "added")) ||
      cx.state().contains(drive_key(drive, "removed"))) {
    return detail::refuse("drive ID used before");
  }
  // Besides holding the name and fs, this slot is the proof of existence that DriveRemoved and
  // MirrorStatus look for, so a drive without it can neither be removed nor report.
  cx.set(drive_key(drive, "added"),
         qor_cbor::Value::array({qor_cbor::Value(*name), qor_cbor::Value(*fs)}));
  return {};
}

}  // namespace qor_record::rules::membership
