// A device's name, and a phone's folder name under its person's folder.

#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/state/keys.hpp"
#include "rules/membership/common.hpp"

namespace qor_record::rules::membership {

// The two fields have different permission rules, and both are checked in full before the first
// write, so a refused entry leaves neither half applied.
fold::Outcome DeviceRenamed::apply(fold::ApplyCx& cx) const {
  const bool by_root = cx.author_is_root();
  if (!cx.author_role() && !by_root) return detail::not_allowed();

  Body body(cx.entry().body());
  auto device_bytes = body.fixed<32>(0, "device");
  if (!device_bytes) return detail::refuse(device_bytes.error());
  auto name = body.opt_text(1, "name");
  if (!name) return detail::refuse(name.error());
  auto folder = body.opt_text(2, "folder");
  if (!folder) return detail::refuse(folder.error());
  if (!*name && !*folder) return detail::refuse("neither name nor folder");
  const ids::DeviceId device{*device_bytes};
  const state::State& state = cx.state();
  if (!state.is_member(device)) return detail::refuse("not a current member");

  const bool computer = detail::author_has_computer_role(cx);
  if (*name) {
    // A Mirror, Viewer or phone may rename only itself; a Photo home or the root key may rename
    // any member.
    if (!by_root && !detail::author_is_photo_home(cx) && device != cx.author())
      return detail::not_allowed();
    // A phone names itself but leaves its folder to the computers.
    if (!computer && *folder) return detail::not_allowed();
    if (auto ok = detail::check_name(**name, "name"); !ok) return ok;
  } else if (!by_root && !computer) {
    // Only the folder was sent here. Any computer role or the root key may set it, even for a
    // device that is not its own.
    return detail::not_allowed();
  }

  // Worked out before the writes, because the lookups below can still refuse the entry.
  std::string folder_key;
  if (*folder) {
    if (auto ok = detail::check_name(**folder, "folder"); !ok) return ok;
    if (state.role_code(device) != kRolePhone)
      return detail::refuse("only a phone has a device folder");
    auto person = state.device_person(device);
    if (!person) return detail::refuse("the phone has no person");
    // The key hangs on the person and on the device folder_device returns, not directly on the
    // identifier in the entry.
    folder_key = state::keys::folder(*person, state.folder_device(device).text(), "name");
  }

  if (*name) cx.set(state::keys::device(device, "name"), **name);
  if (*folder) cx.set(std::move(folder_key), **folder);
  return {};
}

}  // namespace qor_record::rules::membership
