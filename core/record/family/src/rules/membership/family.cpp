// The family's own entries: its creation, its name, its root key and the
// Photo home chosen as the active one.

#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/signer.hpp"
#include "rules/membership/common.hpp"

namespace qor_record::rules::membership {

fold::Outcome FamilyCreated::apply(fold::ApplyCx& cx) const {
  const auto& author = cx.author().bytes;
  if (crypto::family_id_of_root(author) != cx.anchor().family) return detail::not_allowed();
  if (cx.entry().seq() != 1) return detail::refuse("family_created must be seq 1 of its author");
  // Any root key could sign a second first entry; only the one this record
  // was made, opened or joined with counts.
  if (cx.entry().hash() != cx.anchor().genesis)
    return detail::refuse("not the pinned genesis entry");
  if (cx.state().root()) return detail::refuse("the family was created already");
  Body body(cx.entry().body());
  auto name = body.text(0, "name");
  if (!name) return detail::refuse(name.error());
  if (auto ok = detail::check_name(*name, "name"); !ok) return ok;

  cx.set("family/name", *name);
  cx.set("family/root", qor_cbor::Value(author));
  cx.context().root_keys.insert(cx.author());
  return {};
}

fold::Outcome FamilyRenamed::apply(fold::ApplyCx& cx) const {
  // The root key alone is not enough: a family is renamed from a computer.
  if (auto ok = cx.require_author({state::Role::photo_home}, false); !ok) return ok;
  Body body(cx.entry().body());
  auto name = body.text(0, "name");
  if (!name) return detail::refuse(name.error());
  if (auto ok = detail::check_name(*name, "name"); !ok) return ok;
  cx.set("family/name", *name);
  return {};
}

fold::Outcome RecoveryKeyReplaced::apply(fold::ApplyCx& cx) const {
  if (auto ok = cx.require_author({}, true); !ok) return ok;
  Body body(cx.entry().body());
  auto new_root = body.fixed<32>(0, "new_root");
  if (!new_root) return detail::refuse(new_root.error());
  // A key that was ever a root or a device keeps its old entries' meaning.
  const ids::DeviceId key{*new_root};
  if (cx.context().root_keys.contains(key) || cx.state().was_added(key)) {
    return detail::refuse("new_root was a root key or a device before");
  }
  cx.set("family/root", qor_cbor::Value(*new_root));
  cx.context().root_keys.insert(key);
  return {};
}

fold::Outcome ActivePhotoHomeChosen::apply(fold::ApplyCx& cx) const {
  if (auto ok = cx.require_author({state::Role::photo_home}, false); !ok) return ok;
  Body body(cx.entry().body());
  auto device = body.fixed<32>(0, "device");
  if (!device) return detail::refuse(device.error());
  const ids::DeviceId id{*device};
  if (!cx.state().is_member(id) || cx.state().role_code(id) != kRolePhotoHome) {
    return detail::refuse("device is not a member Photo home");
  }
  cx.set("family/active_photo_home", qor_cbor::Value(*device));
  return {};
}

}  // namespace qor_record::rules::membership
