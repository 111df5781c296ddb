/*
 * Records the result of a mirror pass, made either by a computer or onto a drive. The body is read
 * in full first; then the subject decides who may report, and one status array is written under a
 * key built from that subject. Later reports for the same subject go to the same key.
 */
#include <string>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/devices.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/ids.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::membership {

using detail::invalid;
using detail::not_allowed;

fold::Outcome MirrorStatus::apply(fold::ApplyCx& cx) const {
  if (!cx.state().is_member(cx.author())) return not_allowed();

  const Body body(cx.entry().body());
  // Two layers: the outer one fails on a malformed field, the inner one is empty when the field is
  // absent.
  const auto device = body.opt_fixed<32>(0, "device");
  if (!device) return invalid(device);
  const auto drive = body.opt_fixed<16>(1, "drive");
  if (!drive) return invalid(drive);
  const auto complete_ms = body.uint(2, "complete_ms");
  if (!complete_ms) return invalid(complete_ms);
  const auto files = body.uint(3, "files");
  if (!files) return invalid(files);
  const auto bytes = body.uint(4, "bytes");
  if (!bytes) return invalid(bytes);
  const auto skipped = body.opt_uint(5, "skipped");
  if (!skipped) return invalid(skipped);

  // Equal answers mean both or neither was given. Past this line an empty device guarantees that
  // drive is set, which the else branch relies on.
  if (device->has_value() == drive->has_value()) return invalid("exactly one of device and drive");

  std::string subject;
  if (*device) {
    // A Mirror computer reports only its own passes.
    if (**device != cx.author().bytes || cx.author_role() != state::Role::mirror)
      return not_allowed();
    subject = cx.author().text();
  } else {
    if (auto ok = cx.require_author({state::Role::photo_home}, false); !ok) return ok;
    const ids::DriveId id{**drive};
    if (!cx.state().contains(drive_key(id, "added")) ||
        cx.state().contains(drive_key(id, "removed"))) {
      return invalid("drive not added, or removed");
    }
    subject = id.text();
  }

  qor_cbor::Array status{qor_cbor::Value(*complete_ms), qor_cbor::Value(*files),
                         qor_cbor::Value(*bytes)};
  // The array has three items, or four when skipped was sent, so an absent count stays distinct
  // from a reported 0.
  if (*skipped) status.emplace_back(**skipped);
  cx.set("mirror/" + subject + "/status", qor_cbor::Value(std::move(status)));
  return {};
}

}  // namespace qor_record::rules::membership
