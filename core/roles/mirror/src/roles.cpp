/*
 * Reads computer roles out of JSON request bodies and answers questions about roles and Mirror
 * status from the shared record. Both parsers find the word through role_in and match it through
 * computer_role_of, which compares against role_word, so each word is spelled in one place. A
 * refused role gives the same role_error in either parser. The status lookups have a form for a
 * bare state and one that reads the shared record around it.
 */
#include "qor/roles/mirror/roles.hpp"

#include <memory>

#include "qor/net/family/membership.hpp"

namespace qor_roles::mirror {

namespace {

constexpr Role kComputerRoles[] = {Role::photo_home, Role::mirror, Role::viewer};

// The type check must come first, as get_ref throws on a value that is not a string. Phone and
// browser are not in the list, so no word yields them.
std::optional<Role> computer_role_of(const nlohmann::json& word) {
  if (!word.is_string()) return std::nullopt;
  for (Role r : kComputerRoles) {
    if (word.get_ref<const std::string&>() == role_word(r)) return r;
  }
  return std::nullopt;
}

// The pointer refers into the body and is valid only while that lives. A role that is present but
// JSON null gives a non-null pointer to a null value, which the callers tell apart by type.
const nlohmann::json* role_in(const nlohmann::json& body) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find("role");
  return it == body.end() ? nullptr : &*it;
}

}  // namespace

std::string status_key(const DeviceId& device) { return "mirror/" + device.text() + "/status"; }

std::optional<RecordedStatus> recorded_status(const qor_record::state::State& state,
                                              const DeviceId& device) {
  const auto* slot = state.slot(status_key(device));
  if (slot == nullptr) return std::nullopt;
  const auto* list = slot->value.as_array();
  // Further elements after the first three are ignored. A shorter list or an element that is not
  // an unsigned number reads as no status at all.
  if (list == nullptr || list->size() < 3) return std::nullopt;
  const auto a = (*list)[0].as_uint(), b = (*list)[1].as_uint(), c = (*list)[2].as_uint();
  if (!a || !b || !c) return std::nullopt;
  return RecordedStatus{*a, *b, *c};
}

std::optional<RecordedStatus> recorded_status(const SharedRecord& record, const DeviceId& device) {
  return record.read([&](const auto& r) { return recorded_status(r.state(), device); });
}

// True until the record holds a readable status for the device. The record is asked on each call,
// so the answer turns false once a status arrives.
qor_transfer::replica::FirstCopyCheck first_copy_check(SharedRecord record) {
  return std::make_shared<const std::function<bool(const DeviceId&)>>(
      [record = std::move(record)](const DeviceId& device) {
        return !recorded_status(record, device).has_value();
      });
}

std::vector<std::pair<DeviceId, std::string>> photo_homes(const qor_record::state::State& state,
                                                          const DeviceId& me) {
  return qor_net::family::photo_homes(state, me);
}

std::vector<std::pair<DeviceId, std::string>> photo_homes(const qor_net::node::Node& node) {
  const auto& ctx = node.ctx();
  return ctx->record.read([&](const auto& r) { return photo_homes(r.state(), ctx->device); });
}

std::string_view role_word(Role role) {
  switch (role) {
    case Role::photo_home: return "photo_home";
    case Role::mirror: return "mirror";
    case Role::viewer: return "viewer";
    case Role::phone:
    case Role::browser: break;
  }
  return "";
}

ApiError role_error() { return ApiError::bad_field("role", "out_of_range"); }

std::expected<Role, ApiError> parse_role(const nlohmann::json& body) {
  const auto* word = role_in(body);
  if (word == nullptr) return std::unexpected(role_error());
  if (auto r = computer_role_of(*word)) return *r;
  return std::unexpected(role_error());
}

// A role given as a string must come with a computer in the pairing and name a computer role:
// "viewer" is accepted then, "phone" is an error. A role that is missing or not a string is no
// error here, unlike in parse_role; the device's own proposal is used, or an empty result when
// there is none.
std::expected<std::optional<Role>, ApiError> confirmed_role(
    const nlohmann::json& body, const std::optional<qor_net::pairing::PairingStatus>& pairing) {
  const bool computer = pairing && pairing->device && pairing->device->is_computer();
  const auto* word = role_in(body);
  if (word != nullptr && word->is_string()) {
    if (!computer) return std::unexpected(role_error());
    if (auto r = computer_role_of(*word)) return std::optional<Role>(*r);
    return std::unexpected(role_error());
  }
  if (!computer || !pairing->device->proposed_role) return std::optional<Role>();
  return qor_record::state::role_of_code(*pairing->device->proposed_role);
}

}  // namespace qor_roles::mirror
