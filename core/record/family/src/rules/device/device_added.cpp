/*
 * Folds the entry that adds a device to the family, or lets a removed one back in. It reads the
 * whole body, checks role, platform, person, names and any earlier phone it continues against the
 * state, and has the certificate checked last. After that it writes the member record and device
 * fields, then updates the fold context to match. No write comes before the last check, so a
 * refused entry changes nothing.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/devices.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::membership {

using detail::invalid;
using detail::not_allowed;

namespace {

constexpr std::uint64_t kPhotoHome = 1;
constexpr std::uint64_t kPhone = 4;
constexpr std::size_t kMaxName = 100;
constexpr std::size_t kMaxModel = 64;

}  // namespace

fold::Outcome DeviceAdded::apply(fold::ApplyCx& cx) const {
  if (auto ok = cx.require_author({state::Role::photo_home}, true); !ok) return ok;

  const Body body(cx.entry().body());
  const auto device_r = body.fixed<32>(0, "device");
  if (!device_r) return invalid(device_r);
  const auto xkey = body.fixed<32>(1, "xkey");
  if (!xkey) return invalid(xkey);
  const auto role = body.uint(2, "role");
  if (!role) return invalid(role);
  const auto name = body.text(3, "name");
  if (!name) return invalid(name);
  std::optional<ids::PersonId> person;
  // The person may be left out, but one that is present has to be well formed. Phones are held to
  // a stricter rule further down.
  if (body.raw().get_u(4) != nullptr) {
    const auto p = body.fixed<16>(4, "person");
    if (!p) return invalid(p);
    person = ids::PersonId{*p};
  }
  // texts() refuses an empty list, so a device needs at least one permission.
  const auto permissions_r = body.texts(5, "permissions");
  if (!permissions_r) return invalid(permissions_r);
  const auto platform = body.uint(6, "platform");
  if (!platform) return invalid(platform);
  const auto cert = body.bytes(7, "cert");
  if (!cert) return invalid(cert);
  const auto folder = body.opt_text(8, "folder");
  if (!folder) return invalid(folder);
  const auto continues_r = body.opt_fixed<32>(9, "continues");
  if (!continues_r) return invalid(continues_r);
  const auto model = body.opt_text(10, "model");
  if (!model) return invalid(model);
  const auto maker = body.opt_text(11, "maker");
  if (!maker) return invalid(maker);

  if (auto ok = check_name_len(*name, kMaxName, "name"); !ok) return invalid(ok);

  // The role first: an entry from a newer app with a new role should be
  // told so, whatever its platform says.
  if (auto ok = check_role_code(*role); !ok) return invalid(ok);
  if (auto ok = check_platform_code(*platform); !ok) return invalid(ok);
  // Role and platform each map to a group and the two must agree. A role without a group is
  // refused here too.
  const auto role_group = group_of_role(*role);
  if (!role_group || role_group != group_of_platform(*platform)) {
    return invalid("role does not fit the platform");
  }

  const ids::DeviceId device{*device_r};
  const state::State& st = cx.state();
  // Root keys are looked for both in the context and in the state, and a match in either one is
  // enough to refuse.
  if (cx.context().root_keys.contains(device) || st.root() == device.bytes) {
    return invalid("a family root key cannot be a device");
  }
  if (st.is_member(device)) return invalid("already a member");

  // Current members were turned away above, so a device that was added before has since been
  // removed and is now coming back.
  const bool added_before = st.was_added(device);
  if (added_before) {
    // What the root removed, only the root lets back in.
    if (const auto removal = st.removal(device);
        removal && removal->by_root && !cx.author_is_root()) {
      return not_allowed();
    }
    // The role may change on return, but only within its group. A device whose old role is not on
    // record is refused, since there is nothing to compare.
    const auto old_role = st.role_code(device);
    const auto old_group = old_role ? group_of_role(*old_role) : std::nullopt;
    if (!old_group || *old_group != *role_group) return invalid("a device keeps its role group");
  }

  if (person && !st.contains(state::keys::person(*person, "added"))) {
    return invalid("person not added before");
  }

  if (*folder) {
    if (auto ok = check_name_len(**folder, kMaxName, "folder"); !ok) return invalid(ok);
  }
  if (*model) {
    if (auto ok = check_name_len(**model, kMaxModel, "model"); !ok) return invalid(ok);
  }
  if (*maker) {
    if (auto ok = check_name_len(**maker, kMaxModel, "maker"); !ok) return invalid(ok);
  }

  std::optional<ids::DeviceId> continues;
  if (*continues_r) continues = ids::DeviceId{**continues_r};
  if (*role == kPhone) {
    if (!person) return invalid("a phone needs a person");
    if (!*folder) return invalid("a phone needs a folder");
    if (continues) {
      // The named device may have been removed since; it is enough that it was added once and has
      // the phone role on record.
      if (*continues == device || !st.was_added(*continues) || st.role_code(*continues) != kPhone) {
        return invalid("continues must name an earlier phone");
      }
      if (st.device_person(*continues) != person) {
        return invalid("continues must name a phone of the same person");
      }
      // If B continues A, then adding A again as continuing B is refused, because the chain from B
      // leads back to A.
      const auto chain = st.continues_chain(*continues);
      if (std::find(chain.begin(), chain.end(), device) != chain.end()) {
        return invalid("continues would make a loop");
      }
    }
  } else if (continues) {
    return invalid("only a phone continues an earlier phone");
  }

  // The texts read above are views into the body, so they are copied into strings of their own for
  // the certificate check and the member record.
  const std::vector<std::string> permissions(permissions_r->begin(), permissions_r->end());
  // These are the values from the entry itself, so that the certificate is checked against exactly
  // what is about to be written.
  const CertFields expected{
      .device = device,
      .box_key = *xkey,
      .role = *role,
      .platform = *platform,
      .person = person,
      .permissions = permissions,
  };
  if (auto ok = check_cert(cx, *cert, expected); !ok) return ok;

  // Every check has passed: from here on the entry is applied.
  std::optional<std::array<std::uint8_t, 16>> person_bytes;
  if (person) person_bytes = person->bytes;
  cx.set(fold::member_key(device),
         fold::member_value(*xkey, *platform, person_bytes, permissions, cx.entry().hash().bytes));
  cx.set(state::keys::device(device, "role"), *role);
  cx.set(state::keys::device(device, "name"), *name);
  if (*model) {
    cx.set(state::keys::device(device, "model"), **model);
  } else {
    // A returning device may still have a model from its earlier time. Clearing it keeps old data
    // from passing as part of this entry; the maker is treated likewise.
    cx.unset(state::keys::device(device, "model"));
  }
  if (*maker) {
    cx.set(state::keys::device(device, "maker"), **maker);
  } else {
    cx.unset(state::keys::device(device, "maker"));
  }
  if (continues)
    cx.set_once(state::keys::device(device, "continues"), qor_cbor::Value(continues->bytes));

  fold::FoldContext& fc = cx.context();
  // Erasing first covers a device that returns with a different role, which must not stay in the
  // set.
  fc.photo_home_devices.erase(device);
  if (*role == kPhotoHome) fc.photo_home_devices.insert(device);

  if (added_before) {
    cx.unset(state::keys::device(device, "removed"));
    // Entries the device writes from here on are no longer cut off.
    if (auto open = fc.open_removals.find(device); open != fc.open_removals.end()) {
      // The index is copied out before the erase, which makes the iterator invalid.
      const std::size_t index = open->second;
      fc.open_removals.erase(open);
      // The removal period ends at this entry's place in the order, so it still covers what the
      // device wrote between its removal and its return.
      if (index < fc.removal_periods.size()) fc.removal_periods[index].until = cx.order_key();
    }
  }

  // For a phone the person and folder are certain by now, so `continues` decides. A phone that
  // continues another gets no folder record of its own here, and a folder name given for any other
  // role is checked but not stored.
  if (*role == kPhone && person && *folder && !continues) {
    const std::string filler = device.text();
    cx.set_once(state::keys::folder(*person, filler, "since"), cx.order_key().to_value());
    cx.set(state::keys::folder(*person, filler, "name"), **folder);
  }
  return {};
}

}  // namespace qor_record::rules::membership
