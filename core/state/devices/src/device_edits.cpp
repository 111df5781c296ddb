// Renaming, a phone folder's new name, another computer's role and a
// device's removal, checked in a fixed order so that the first failing
// check answers.

#include "qor/state/devices/device_edits.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/api/fields/fields.hpp"
#include "qor/library/names/names.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/rules/names.hpp"
#include "qor/state/computers/roles.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/text/utf8.hpp"

namespace qor_state::devices {

namespace {

using json = nlohmann::json;
using qor_api::errors::ApiError;
using qor_record::ids::DeviceId;
using qor_record::record::FamilyRecord;
using qor_record::state::Role;
using Answer = std::expected<json, ApiError>;

// Turns a request about one device into at most one signed entry in the family record.
// update_device and remove_device gather the facts they need in a single read of the record, judge
// them after that read has ended, and write through append_one, which signs with this computer's
// key and then checks that the entry counts. A role change goes through change_role, because it
// also needs a new member certificate, while a name and a folder name share one entry. An update
// answers with the device's item read afresh from the device list, so the page sees the state
// after the write.
constexpr std::size_t kMaxDeviceName = 100;

ApiError no_such_device() { return ApiError::not_found("no such device"); }

ApiError field_error(std::string_view message, std::string_view field, std::string_view problem) {
  return ApiError::validation_failed(message).with_details(
      ApiError::validation_fields({{std::string(field), std::string(problem)}}));
}

// A missing role equals none of the three, so a device whose role is unknown does not count as a
// computer.
bool computer_role(std::optional<Role> role) {
  return role == Role::photo_home || role == Role::mirror || role == Role::viewer;
}

// Absent (missing or null), text, or the key's 422.
std::expected<std::optional<std::string>, ApiError> text_key(const json& body,
                                                             std::string_view key) {
  // A body that is no object counts as one without the key, so update_device answers it with
  // "nothing to change" and not with a type error.
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(ApiError::bad_field(key, "must be text"));
  // Empty text is still a given value: {"name": ""} comes back as a present, empty string and is
  // refused later by the length check, not treated as absent.
  return it->get<std::string>();
}

// Drops the parse error on purpose of the callers' answer: a malformed id gets the same "no such
// device" as an unknown one.
std::optional<DeviceId> parse_id(std::string_view text) {
  auto id = DeviceId::from_str(text);
  if (!id) return std::nullopt;
  return *id;
}

// One entry signed here. An entry the record stores but its rules do not
// take changes nothing, so it is refused rather than answered as done.
std::expected<void, ApiError> append_one(const EditParts& parts, qor_record::body::Item item,
                                         std::string_view what) {
  auto appended = parts.record.append(*parts.signer, {std::move(item)}, *parts.clock);
  if (!appended) return std::unexpected(qor_api::fields::append_error(appended.error()));
  // Whether the entry was applied can only be asked once it is stored, hence this second read
  // after the append.
  const bool taken = parts.record.read([&](const FamilyRecord& record) {
    return std::ranges::all_of(*appended, [&](const auto& e) { return record.is_applied(e); });
  });
  if (!taken) {
    return std::unexpected(ApiError::conflict(std::string("the family record did not take this ") +
                                              std::string(what)));
  }
  return {};
}

// The device's item of the device list.
Answer item_of(const EditParts& parts, const DeviceId& target) {
  auto list = parts.device_list();
  if (!list) return std::unexpected(std::move(list.error()));
  const auto id = target.text();
  // The list is a local copy that is dropped on return, so the matching item can be moved out of
  // it.
  for (auto& item : (*list)["items"]) {
    if (item.value("id", "") == id) return std::move(item);
  }
  return std::unexpected(no_such_device());
}

// Facts for the checks of update_device, filled in one read so that they describe the same moment
// of the record.
struct UpdateRead {
  bool member = false;
  std::optional<Role> target_role;
  std::optional<Role> my_role;
  std::optional<std::string> name;
};

// The target's role changed to `role` by this Photo home: a certificate of
// the target's own facts with the new role, signed here.
Answer change_role(const EditParts& parts, const DeviceId& target, Role role) {
  if (target == parts.me) {
    // Lowering this computer's own role must first make sure its photos
    // are held elsewhere; that has its own operation.
    return std::unexpected(
        ApiError::conflict("this computer's own role is changed from its own settings"));
  }
  // The certificate and the new issue time come out of one read. The certificate stays empty both
  // when the record has none for the target and when its bytes fail verification; either way
  // nothing is written.
  struct Cert {
    std::optional<qor_record::cert::MemberCert> cert;
    qor_record::hlc::Hlc issued;
  };
  const auto read = parts.record.read([&](const FamilyRecord& record) {
    Cert out;
    out.issued = qor_state::online::certificate_issue_time(record, parts.clock->wall_ms());
    if (auto bytes = qor_net::family::member_cert(record, target)) {
      if (auto verified = qor_record::cert::MemberCert::verify(*bytes)) out.cert = verified->cert;
    }
    return out;
  });
  if (!read.cert) {
    return std::unexpected(ApiError::internal("the device's member certificate cannot be read"));
  }
  // Starting from a copy keeps the target's other facts as they were certified. Role and issue
  // time must be replaced before signing, as the signature has to cover the new values.
  auto cert = *read.cert;
  cert.role = static_cast<std::uint64_t>(role);
  cert.issued = read.issued;
  auto signed_cert = cert.sign(*parts.signer);
  if (!signed_cert) return std::unexpected(ApiError::internal(signed_cert.error().message()));
  // The role stands in the entry and again inside the certificate; both are set from the same
  // argument so that they cannot disagree.
  const qor_record::body::RoleChanged change{target, static_cast<std::uint64_t>(role),
                                             std::move(*signed_cert)};
  if (auto appended = append_one(parts, change.item(), "role change"); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return item_of(parts, target);
}

}  // namespace

// The checks run from the body's types to the id, membership, rights and values, and only then is
// anything written. So {"name": 5} gets the field error even when the id is unknown.
Answer update_device(const EditParts& parts, std::string_view id, const json& body) {
  auto name = text_key(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto folder = text_key(body, "folder_name");
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto role_text = text_key(body, "role");
  if (!role_text) return std::unexpected(std::move(role_text.error()));
  if (!*name && !*folder && !*role_text) {
    return std::unexpected(
        field_error("nothing to change", "name", "name, folder_name or role is required"));
  }
  const auto target = parse_id(id);
  if (!target) return std::unexpected(no_such_device());

  const auto read = parts.record.read([&](const FamilyRecord& record) {
    const auto& state = record.state();
    UpdateRead r;
    r.member = state.is_member(*target);
    r.target_role = qor_net::family::member_role(record, *target);
    r.my_role = qor_net::family::member_role(record, parts.me);
    // A missing slot or a value that is not text leaves the name empty, and then any valid new
    // name counts as a change.
    if (const auto* slot = state.slot(qor_record::state::keys::device(*target, "name"))) {
      if (const auto* text = slot->value.as_text()) r.name = std::string(*text);
    }
    return r;
  });
  if (!read.member) return std::unexpected(no_such_device());
  const bool photo_home = read.my_role == Role::photo_home;
  // A device may rename itself whatever its role; only the name of another device needs a Photo
  // home.
  if (*name && !photo_home && *target != parts.me) {
    return std::unexpected(ApiError::role_not_allowed("only a Photo home renames another device"));
  }
  // Mirrors and viewers pass here too, so any computer of the family may rename a phone's folder.
  if (*folder && !computer_role(read.my_role)) {
    return std::unexpected(ApiError::role_not_allowed("only a computer renames a device folder"));
  }

  // A body with a role is answered inside this block, whether or not the role changes; the name
  // and folder steps below run only for bodies without one.
  if (*role_text) {
    if (!photo_home) {
      return std::unexpected(
          ApiError::role_not_allowed("only a Photo home changes another computer's role"));
    }
    if (!computer_role(read.target_role)) {
      return std::unexpected(field_error(read.target_role == Role::phone
                                             ? "a phone has no role to change"
                                             : "only a computer has a role to change",
                                         "role", "only for a computer"));
    }
    auto role = qor_state::computers::parse_role(body);
    if (!role) return std::unexpected(std::move(role.error()));
    // Asking for the role the device already has writes nothing. This comes before change_role, so
    // this computer's own present role is answered with its item and not with a conflict.
    if (*role == read.target_role) return item_of(parts, *target);
    return change_role(parts, *target, *role);
  }

  std::optional<std::string> new_name;
  if (*name) {
    // The limit applies to the cleaned name and counts Unicode scalars, not bytes: 100 letters "é"
    // take 200 bytes in UTF-8 and pass, 101 fail. A name that cleaning leaves empty is refused as
    // well.
    auto cleaned = qor_record::rules::clean_name(**name);
    const auto length = qor_text::count_scalars(cleaned);
    if (length == 0 || length > kMaxDeviceName) {
      return std::unexpected(ApiError::bad_field("name", "1 to 100 characters"));
    }
    // An unchanged name adds no entry to the record.
    if (cleaned != read.name) new_name = std::move(cleaned);
  }
  std::optional<std::string> new_folder;
  if (*folder) {
    if (read.target_role != Role::phone) {
      return std::unexpected(
          ApiError::bad_field("folder_name", "only a phone has a device folder"));
    }
    auto cleaned = qor_library::names::clean(**folder, qor_library::names::device_folder_units, "");
    if (cleaned.empty()) {
      return std::unexpected(ApiError::bad_field("folder_name", "not a usable folder name"));
    }
    // Unlike the name, the folder is not compared with the present one, so a repeated folder name
    // writes an entry again.
    new_folder = std::move(cleaned);
  }
  if (new_name || new_folder) {
    // One entry carries both changes, so they are taken or refused together; the part that does
    // not change stays empty.
    const qor_record::body::DeviceRenamed renamed{*target, new_name, new_folder};
    if (auto appended = append_one(parts, renamed.item(), "change"); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  // Also when nothing was written: a rename that waited may go now.
  const bool moved = parts.refresh_folders();
  // Read after the folder refresh, so the item reflects its outcome. "folder_renamed" is added
  // only when the request named a folder, and the item is tested first because the list may have
  // failed.
  auto item = item_of(parts, *target);
  if (item && *folder) (*item)["folder_renamed"] = moved;
  return item;
}

// The reason is checked before the id, so an unknown reason is answered first whatever device is
// named.
Answer remove_device(const EditParts& parts, std::string_view id, std::string_view reason) {
  namespace reason_code = qor_record::body::reason;
  std::uint64_t code = 0;
  if (reason == "lost_or_stolen") {
    code = reason_code::kLostOrStolen;
  } else if (reason == "sold_or_replaced") {
    code = reason_code::kSoldOrReplaced;
  } else {
    return std::unexpected(
        ApiError::bad_field("reason", "must be lost_or_stolen or sold_or_replaced"));
  }
  const auto target = parse_id(id);
  if (!target) return std::unexpected(no_such_device());
  if (*target == parts.me) {
    return std::unexpected(ApiError::conflict("cannot remove this computer itself"));
  }

  struct RemoveRead {
    bool member = false;
    bool left = false;
    bool photo_home = false;
    std::uint64_t cut_seq = 0;
  };
  const auto read = parts.record.read([&](const FamilyRecord& record) {
    const auto& state = record.state();
    RemoveRead r;
    r.member = state.is_member(*target);
    const auto removal = state.removal(*target);
    // Marks a device that left by itself. It is no longer a member, yet it can still be reported
    // as lost or stolen below.
    r.left = removal && removal->reason == reason_code::kLeft;
    r.photo_home = qor_net::family::member_role(record, parts.me) == Role::photo_home;
    // Taken in the same read as the membership and written into the removal entry, so the entry
    // states how far the target's own sequence was known here.
    r.cut_seq = qor_net::family::highest_seq(record, *target);
    return r;
  });
  // A device that is no member and did not leave by itself is unknown here, which includes one
  // already removed for another reason.
  if (!read.member && !read.left) return std::unexpected(no_such_device());
  if (!read.photo_home) {
    return std::unexpected(ApiError::role_not_allowed("only a Photo home removes a device"));
  }
  // The device has already left, so "sold_or_replaced" adds nothing and is answered as done
  // without an entry. "lost_or_stolen" goes on and is recorded.
  if (read.left && code == reason_code::kSoldOrReplaced) return json{{"state", "removed"}};

  const qor_record::body::DeviceRemoved removed{*target, code, read.cut_seq};
  if (auto appended = append_one(parts, removed.item(), "removal"); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  // Runs only once the removal has been taken, so a refused entry leaves the device's live state
  // in place.
  parts.forget(*target);
  return json{{"state", "removed"}};
}

}  // namespace qor_state::devices
