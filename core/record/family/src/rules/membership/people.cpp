// The family's people: added, renamed, removed and brought back.

#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/state/keys.hpp"
#include "rules/membership/common.hpp"

namespace qor_record::rules::membership {

// Nothing is written until all fields are read and checked. The "added" slot holds the permissions
// and also marks that the person exists, which the other two rules test.
fold::Outcome PersonAdded::apply(fold::ApplyCx& cx) const {
  if (auto ok = cx.require_author({state::Role::photo_home}, false); !ok) return ok;
  Body body(cx.entry().body());
  auto person_bytes = body.fixed<16>(0, "person");
  if (!person_bytes) return detail::refuse(person_bytes.error());
  auto name = body.text(1, "name");
  if (!name) return detail::refuse(name.error());
  auto folder = body.text(2, "folder");
  if (!folder) return detail::refuse(folder.error());
  auto permissions = body.texts(3, "permissions");
  if (!permissions) return detail::refuse(permissions.error());
  bool shared = false;
  // An absent flag means false, but one that is present with the wrong type refuses the entry
  // instead of falling back to false.
  if (cx.entry().body().get_u(4) != nullptr) {
    auto flag = body.boolean(4, "shared");
    if (!flag) return detail::refuse(flag.error());
    shared = *flag;
  }
  if (auto ok = detail::check_name(*name, "name"); !ok) return ok;
  if (auto ok = detail::check_name(*folder, "folder"); !ok) return ok;
  const ids::PersonId person{*person_bytes};
  // This key outlives a removal, so a removed person is not added again but brought back through
  // PersonRemoved.
  if (cx.state().contains(state::keys::person(person, "added")))
    return detail::refuse("person added before");

  qor_cbor::Array perms;
  perms.reserve(permissions->size());
  for (std::string_view p : *permissions) perms.emplace_back(p);
  // An empty permission list still writes an empty array, so the person exists all the same.
  cx.set(state::keys::person(person, "added"), qor_cbor::Value(std::move(perms)));
  cx.set(state::keys::person(person, "name"), *name);
  cx.set(state::keys::person(person, "folder"), *folder);
  // Written only when true; a missing slot stands for not shared.
  if (shared) cx.set(state::keys::person(person, "shared"), true);
  return {};
}

fold::Outcome PersonRenamed::apply(fold::ApplyCx& cx) const {
  // Mirrors and Viewers may rename people too, although adding and removing them is left to a
  // Photo home.
  if (auto ok = cx.require_author(
          {state::Role::photo_home, state::Role::mirror, state::Role::viewer}, false);
      !ok)
    return ok;
  Body body(cx.entry().body());
  auto person_bytes = body.fixed<16>(0, "person");
  if (!person_bytes) return detail::refuse(person_bytes.error());
  auto name = body.opt_text(1, "name");
  if (!name) return detail::refuse(name.error());
  auto folder = body.opt_text(2, "folder");
  if (!folder) return detail::refuse(folder.error());
  if (!*name && !*folder) return detail::refuse("neither name nor folder");
  const ids::PersonId person{*person_bytes};
  // A removed person keeps the "added" key and so can still be renamed.
  if (!cx.state().contains(state::keys::person(person, "added")))
    return detail::refuse("person not added");
  // Both texts are checked before either is written, so a bad folder name cannot leave a new name
  // behind.
  if (*name) {
    if (auto ok = detail::check_name(**name, "name"); !ok) return ok;
  }
  if (*folder) {
    if (auto ok = detail::check_name(**folder, "folder"); !ok) return ok;
  }
  if (*name) cx.set(state::keys::person(person, "name"), **name);
  if (*folder) cx.set(state::keys::person(person, "folder"), **folder);
  return {};
}

// One rule serves both directions. Readers must look at the value of the "removed" slot, since its
// mere presence does not mean the person is gone.
fold::Outcome PersonRemoved::apply(fold::ApplyCx& cx) const {
  if (auto ok = cx.require_author({state::Role::photo_home}, false); !ok) return ok;
  Body body(cx.entry().body());
  auto person_bytes = body.fixed<16>(0, "person");
  if (!person_bytes) return detail::refuse(person_bytes.error());
  auto removed = body.boolean(1, "removed");
  if (!removed) return detail::refuse(removed.error());
  const ids::PersonId person{*person_bytes};
  // The current flag is not compared, so an entry that repeats it is accepted, unlike a second
  // DriveRemoved.
  if (!cx.state().contains(state::keys::person(person, "added")))
    return detail::refuse("person not added");
  // False is kept, not removed: it says the person was brought back.
  cx.set(state::keys::person(person, "removed"), *removed);
  return {};
}

}  // namespace qor_record::rules::membership
