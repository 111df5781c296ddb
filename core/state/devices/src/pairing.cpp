// The pairing session operations for the page.

#include <utility>
#include <vector>

#include "qor/library/names/names.hpp"
#include "qor/qrcode/qr_svg.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/roles/computer_plan/suggest.hpp"
#include "qor/roles/mirror/roles.hpp"
#include "qor/state/computers/roles.hpp"
#include "qor/state/devices/pairing_devices.hpp"
#include "qor/state/devices/pairing_json.hpp"
#include "qor/text/properties.hpp"
#include "state_slots.hpp"

namespace qor_state::devices {
namespace {

using nlohmann::json;
using qor_net::pairing::PersonChoice;
using qor_record::ids::DeviceId;
using qor_record::ids::PersonId;
using qor_record::state::Role;
using qor_roles::computer_plan::suggest::RoleSuggestion;

// The same code that role_code_word turns into "phone".
constexpr std::uint64_t kPhoneCode = 4;

// Callers name T because it cannot be deduced from the error: failed<json>(e) fits a function that
// returns Value.
template <class T>
std::expected<T, ApiError> failed(const PairingError& e) {
  return std::unexpected(pairing_error(e));
}

// The joining computer's free bytes stand for both its disk's size and its
// room: it reports nothing else.
RoleSuggestion suggestion_of(std::uint64_t free_bytes, const LibrarySize& library) {
  // With 500 GB free, the disk is taken as 500 GB in size with 500 GB of room. Both the page's
  // suggestion and the check at confirmation come through here, so they judge by the same numbers.
  return qor_roles::computer_plan::suggest::suggest(free_bytes, free_bytes, true,
                                                    library.photo_bytes, library.guard);
}

// The pointer leads into `body` and is good only while that object lives unchanged. A body that is
// no object, a missing key and a value of another type all give null.
const std::string* text_at(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The body's choices; a key whose value is no text counts as absent.
std::expected<PairDecision, ApiError> decision_of(const json& body) {
  PairDecision d;
  // A textual person_id wins over new_person_name, which is then not read at all. With
  // {"person_id": 5, "new_person_name": "Ann"} the number counts as absent and Ann becomes a new
  // person. With neither key as text, d.person stays unset.
  if (const auto* person = text_at(body, "person_id")) {
    // The word "family" is compared before the parse, since it is a choice of its own and not an
    // id.
    if (*person == "family") {
      d.person = PersonChoice{PersonChoice::Family{}};
    } else {
      auto id = PersonId::from_str(*person);
      if (!id) return std::unexpected(ApiError::bad_request("bad person_id"));
      d.person = PersonChoice{PersonChoice::Existing{*id}};
    }
  } else if (const auto* name = text_at(body, "new_person_name")) {
    // The name is passed on as typed; the node judges it, and its refusal comes back through
    // pairing_error.
    d.person = PersonChoice{PersonChoice::New{*name, std::nullopt}};
  }
  if (const auto* folder = text_at(body, "device_folder")) d.device_folder = *folder;
  if (const auto* continues = text_at(body, "continues")) {
    // Unlike a value that is not text, a text that does not parse is refused, so a mistyped id is
    // not silently ignored.
    auto id = DeviceId::from_str(*continues);
    if (!id) return std::unexpected(ApiError::bad_request("bad continues"));
    d.continues = *id;
  }
  return d;
}

using slots::model_key;
std::optional<std::string> text_slot(const qor_record::state::State& state,
                                     const std::string& key) {
  return slots::text(state, key);
}

}  // namespace

// Shared by the ordinary pairing and the move. It takes the offer over, and `node` must be the one
// that opened it, because a failed link cancels the session there.
Value offer_json(PairingNode& node, PairingOffer offer) {
  auto link = offer.link_text();
  // Without a link no device could join, so the session is closed rather than left open with
  // nothing to show for it.
  if (!link) {
    (void)node.cancel_pairing(offer.id);
    return std::unexpected(ApiError::internal(link.error().message()));
  }
  // The link's secret text is wiped when `link` and `offer` go.
  return json{{"pairing_id", pairing_id_text(offer.id)},
              {"state", "open"},
              {"link", std::string(link->view())},
              {"qr_svg", qor_qrcode::qr_svg(link->view())},
              {"expires_ms", offer.expires_ms}};
}

Value open_pairing(PairingEngine& engine) {
  auto node = engine.node();
  if (!node) return std::unexpected(std::move(node.error()));
  auto offer = (*node)->open_pairing();
  if (!offer) return failed<json>(offer.error());
  return offer_json(**node, std::move(*offer));
}

// Answers the status of one session, with extras for the page once a device has joined. Where a
// figure for the extras is missing, the plain status is returned rather than an error.
Value pairing_session(PairingEngine& engine, std::string_view id) {
  auto node = engine.node();
  if (!node) return std::unexpected(std::move(node.error()));
  auto session = parse_pairing_id(id);
  if (!session) return std::unexpected(std::move(session.error()));
  const auto status = (*node)->pairing_status();
  // The node reports a single session; an id that is not its current one is answered as unknown,
  // so an old page never sees a newer session's state.
  if (!status || status->id != *session) return std::unexpected(no_such_session());
  json out = pairing_status_json(*status);
  if (!status->device) return out;
  const JoiningDevice& device = *status->device;
  // pairing_status_json has already written "device" because status->device is set, so this refers
  // to that object and the additions land in `out`.
  json& shown = out["device"];
  if (device.is_computer()) {
    // No free bytes or no library size means no basis for a suggestion, so the three role keys are
    // left out.
    if (!device.free_bytes) return out;
    const auto library = engine.library_size();
    if (!library) return out;
    auto suggestion = suggestion_of(*device.free_bytes, *library);
    // A folder that cannot hold a file of 4 GiB cannot hold the library.
    if (device.no_big_files) {
      // Only the fit is changed; the options stay in the list, so the page can still show them as
      // not fitting.
      for (auto& option : suggestion.options) {
        if (option.role == Role::photo_home || option.role == Role::mirror) option.fits = false;
      }
      suggestion.suggested = Role::viewer;
    }
    shown["suggested_role"] = qor_state::computers::role_word(suggestion.suggested);
    shown["library_bytes"] = library->photo_bytes;
    shown["role_options"] = qor_state::computers::role_options_json(suggestion);
    return out;
  }
  // A missing or blank model must not match phones whose model is blank too, so an empty key skips
  // the search.
  const auto key = model_key(device.model.value_or(""));
  shown["same_model_persons"] =
      key.empty() ? json::array() : same_model_persons((*node)->record(), key);
  return out;
}

// `key` must come from model_key, since it is compared with keys made the same way. Persons appear
// in the order in which their first matching phone stands in the record.
json same_model_persons(const qor_net::shared::SharedRecord& record, std::string_view key) {
  namespace keys = qor_record::state::keys;
  struct Group {
    PersonId person;
    std::optional<std::string> name;
    std::vector<std::string> phones;
  };
  std::vector<Group> groups;
  // The rows are gathered as copies inside the read, and the JSON is built after it, so nothing
  // refers to the record's state once the callback ends.
  record.read([&](const qor_record::record::FamilyRecord& r) {
    const auto& state = r.state();
    for (const auto& d : state.devices()) {
      // Removed devices are skipped here, unlike in the folder preview, which lists them as well.
      if (!d.member || d.role_code != kPhoneCode) continue;
      const auto model = text_slot(state, keys::device(d.id, "model"));
      if (!model || model_key(*model) != key) continue;
      const auto person = state.device_person(d.id);
      if (!person) continue;
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.person == *person; });
      if (it == groups.end()) {
        // A person without a name still gets a group, so the name is looked up once per person;
        // the group is dropped when the list is written.
        groups.push_back({*person, text_slot(state, keys::person(*person, "name")), {}});
        it = std::prev(groups.end());
      }
      it->phones.push_back(d.name.value_or(""));
    }
  });
  json out = json::array();
  for (auto& g : groups) {
    if (!g.name) continue;
    out.push_back({{"person_id", g.person.text()}, {"name", *g.name}, {"phones", g.phones}});
  }
  return out;
}

// The body and the role are checked first and the node is asked last, so a refusal here leaves the
// session as it was and the page can send a corrected choice.
Value confirm_pairing(PairingEngine& engine, std::string_view id, const json& body) {
  auto node = engine.node();
  if (!node) return std::unexpected(std::move(node.error()));
  auto session = parse_pairing_id(id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto decision = decision_of(body);
  if (!decision) return std::unexpected(std::move(decision.error()));

  auto status = (*node)->pairing_status();
  // The status of another session must not lend its device to the role checks. The id still goes
  // to the node, which decides what to answer for it.
  if (status && status->id != *session) status.reset();
  auto role = qor_roles::mirror::confirmed_role(body, status);
  if (!role) return std::unexpected(std::move(role.error()));
  decision->role = *role;
  // `role` is an expected that holds an optional: the first test was for an error, this one is for
  // a role being chosen at all. Without a role or a known device there is nothing to compare.
  if (*role && status && status->device) {
    const JoiningDevice& device = *status->device;
    // suggestion_of knows nothing about big files, so this limit needs its own check.
    if (auto big = qor_state::computers::check_big_files_role(**role, device.no_big_files); !big)
      return std::unexpected(std::move(big.error()));
    if (device.free_bytes) {
      if (const auto library = engine.library_size()) {
        // A missing proposal stays nullopt, and the fit check is told so.
        const auto proposed = device.proposed_role
                                  ? qor_record::state::role_of_code(*device.proposed_role)
                                  : std::nullopt;
        if (auto fits = qor_state::computers::check_role_fits(
                suggestion_of(*device.free_bytes, *library), **role, proposed);
            !fits)
          return std::unexpected(std::move(fits.error()));
      }
    }
  }

  auto confirmed = (*node)->confirm_pairing(*session, std::move(*decision));
  if (!confirmed) return failed<json>(confirmed.error());

  // `status` was read before the confirmation, so is_move and the device name describe the session
  // as it stood then.
  if (status && status->is_move) {
    std::optional<std::string> name;
    if (status->device) name = status->device->device_name;
    // The target is recorded before the event goes out, so a listener that asks for the move's
    // state at once finds the new computer there.
    engine.moves().target_joined(confirmed->device, std::move(name), engine.now_ms());
    engine.publish("move.changed", {{"state", "copying"}});
  }
  // Runs after the confirmation, so the folders are worked out with the new device in the record.
  engine.refresh_folders();
  auto text_or_null = [](const auto& v) { return v ? json(v->text()) : json(nullptr); };
  return json{
      {"state", "done"},
      {"device_id", confirmed->device.text()},
      {"person_id", text_or_null(confirmed->person)},
      {"device_folder", confirmed->device_folder ? json(*confirmed->device_folder) : json(nullptr)},
      {"removed_device", text_or_null(confirmed->removed)}};
}

Value reject_pairing(PairingEngine& engine, std::string_view id) {
  auto node = engine.node();
  if (!node) return std::unexpected(std::move(node.error()));
  auto session = parse_pairing_id(id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto r = (*node)->reject_pairing(*session); !r) return failed<json>(r.error());
  return json{{"state", "burned"}};
}

std::expected<void, ApiError> cancel_pairing(PairingEngine& engine, std::string_view id) {
  auto node = engine.node();
  if (!node) return std::unexpected(std::move(node.error()));
  auto session = parse_pairing_id(id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto r = (*node)->cancel_pairing(*session);
  // A session that is already gone counts as cancelled, so repeating the call succeeds. Other
  // errors are still reported.
  if (!r && r.error().kind() != PairingError::Kind::no_session)
    return std::unexpected(pairing_error(r.error()));
  return {};
}

}  // namespace qor_state::devices
