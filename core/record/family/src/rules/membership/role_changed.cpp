// A computer's role changes. A Photo home or the root key moves any
// computer with a new member certificate; a computer may step itself down
// (to a larger role code) on its own, without one.

#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/state/keys.hpp"
#include "rules/membership/common.hpp"

namespace qor_record::rules::membership {

// There are two ways through: with a certificate signed by a Photo home or the root key, or
// without one when a computer steps itself down. Writes come last, so a refusal changes nothing.
fold::Outcome RoleChanged::apply(fold::ApplyCx& cx) const {
  const bool by_root = cx.author_is_root();
  if (!cx.author_role() && !by_root) return detail::not_allowed();

  Body body(cx.entry().body());
  auto device_bytes = body.fixed<32>(0, "device");
  if (!device_bytes) return detail::refuse(device_bytes.error());
  auto role = body.uint(1, "role");
  if (!role) return detail::refuse(role.error());
  std::optional<std::span<const std::uint8_t>> cert;
  // Absence is allowed for now; whether a certificate is needed depends on step_down, known only
  // later.
  if (cx.entry().body().get_u(2) != nullptr) {
    auto bytes = body.bytes(2, "cert");
    if (!bytes) return detail::refuse(bytes.error());
    cert = *bytes;
  }
  const ids::DeviceId device{*device_bytes};
  const state::State& state = cx.state();

  if (!role_name(*role)) return detail::refuse("unknown role");
  if (!state.is_member(device)) return detail::refuse("not a current member");
  const auto current = state.role_code(device);
  if (!current || !role_name(*current)) return detail::refuse("the device's role is unknown");
  // Both ends are checked, so neither phone 4 to viewer 3 nor viewer 3 to phone 4 passes.
  if (!is_computer_role(*role) || !is_computer_role(*current)) {
    return detail::refuse("only a computer role changes, to a computer role");
  }

  const bool photo_home = detail::author_is_photo_home(cx);
  // A Mirror, code 2, may make itself a Viewer, code 3, but not a Photo home, code 1. An unchanged
  // role is no step down.
  const bool step_down = device == cx.author() && *role > *current;
  if (!by_root && !photo_home && !step_down) return detail::not_allowed();

  const std::string member_key = fold::member_key(device);
  const state::Slot* member = state.slot(member_key);
  if (member == nullptr) return detail::refuse("the device has no member record");

  if (!cert) {
    // This binds a Photo home too when it changes another computer.
    if (!step_down) return detail::refuse("certificate required");
  } else {
    if (!by_root && !photo_home)
      return detail::refuse("only a Photo home or the root key signs certificates");
    auto box = member_xkey_platform(member->value);
    if (!box) return detail::refuse("member record unreadable");
    // Only the role comes from the entry. The rest is taken from the state, so a new certificate
    // cannot change the key, platform, person or permissions along the way.
    const CertFields expected{device,
                              box->box,
                              *role,
                              box->platform,
                              state.device_person(device),
                              member_permissions(member->value)};
    if (auto ok = check_cert(cx, *cert, expected); !ok) return ok;
  }

  std::optional<qor_cbor::Value> new_member;
  // Built before any write, because member points into the state and a set could change what it
  // points to.
  if (cert) new_member = fold::with_cert_entry(member->value, cx.entry().hash().bytes);
  cx.set(state::keys::device(device, "role"), *role);
  // The device stays in this set after a later step down; DeviceRemoved uses it to keep a former
  // Photo home from removing itself.
  if (*role == kRolePhotoHome) cx.context().photo_home_devices.insert(device);
  if (new_member) cx.set(member_key, *std::move(new_member));
  return {};
}

}  // namespace qor_record::rules::membership
