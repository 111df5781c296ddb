// The device and person lists of the Devices and People screens, from one
// read of the family state under the record's lock.

#include "qor/state/devices/devices.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/state/devices/pairing_json.hpp"
#include "state_slots.hpp"

namespace qor_state {

namespace {

using json = nlohmann::json;
using qor_record::ids::DeviceId;
using qor_record::state::State;

// Builds the JSON items of both lists, adding most optional keys only when their value is known,
// so that a missing key tells the page "unknown" and not "zero". device_list puts the members
// first, in the order of the state, and then the devices that left by themselves, latest first. A
// phone's item passes through several helpers, and phone_fields derives its status from the live
// numbers. person_list collects the persons inside the read of the record and asks for their photo
// counts after it.
constexpr std::uint64_t kPhoneRole = 4;
constexpr std::uint64_t kLeftByItself = 4;

// A device without a role code compares unequal and is therefore listed as a computer.
bool is_phone(const qor_record::state::DeviceSummary& d) { return d.role_code == kPhoneRole; }

std::optional<std::string> text_slot(const State& state, const std::string& key) {
  return qor_state::devices::slots::text(state, key);
}

// The keys every listed device has, member or not.
json base_item(const qor_record::state::DeviceSummary& d) {
  json item = json::object();
  item["id"] = d.id.text();
  item["kind"] = is_phone(d) ? "phone" : "computer";
  item["name"] = d.name.value_or("");
  // A starting value: phone_fields overwrites it for a phone that has live numbers.
  item["online"] = false;
  if (d.role_code) {
    if (const auto word = role_code_word(*d.role_code); !word.empty()) item["role"] = word;
  }
  return item;
}

void add_platform_and_person(json& item, const State& state,
                             const qor_record::state::DeviceSummary& d,
                             const std::optional<qor_library::owners::EffectiveFolders>& folders) {
  if (const auto platform = state.device_platform(d.id)) {
    // Codes beyond the known ones leave the key out.
    if (const auto word = platform_word(*platform); word != "unknown") item["platform"] = word;
  }
  const auto person = state.device_person(d.id);
  if (!person) return;
  item["person_id"] = person->text();
  if (!is_phone(d) || !folders) return;
  // Needs both the person and the phone's folder. With an owner folder "Family" and a phone folder
  // "Phone" the page gets "Family/Phone"; without an owner folder it gets "Phone" alone.
  if (auto phone = folders->phone_folder(*person, d.id)) {
    const auto owner = folders->person_folder(*person);
    item["folder_name"] = owner ? *owner + "/" + *phone : *phone;
  }
}

void add_model_and_maker(json& item, const State& state, const DeviceId& id) {
  for (const std::string_view field : {"model", "maker"}) {
    if (auto text = text_slot(state, qor_record::state::keys::device(id, field))) {
      item[std::string(field)] = std::move(*text);
    }
  }
}

// Caps a time before the cast to a signed number: 2^63 becomes 2^63 - 1, where a plain cast would
// give a negative time.
std::int64_t clamped(std::uint64_t ms) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(ms, top));
}

}  // namespace

// Lists devices that are no longer members, whose removal says they left by themselves, and whose
// leaving is recent enough. The wall time of the "removed" slot serves as the leaving time, so a
// device without that slot is skipped.
std::vector<json> left_devices(const State& state,
                               const std::optional<qor_library::owners::EffectiveFolders>& folders,
                               std::int64_t now_ms) {
  std::vector<std::pair<std::int64_t, json>> left;
  for (const auto& d : state.devices()) {
    if (d.member) continue;
    const auto removal = state.removal(d.id);
    if (!removal || removal->reason != kLeftByItself) continue;
    const auto* removed = state.slot(qor_record::state::keys::device(d.id, "removed"));
    if (!removed) continue;
    const std::int64_t left_ms = clamped(removed->at.wall);
    // Saturating: a leaving time in the future keeps the device.
    const std::int64_t since = left_ms > now_ms ? 0 : now_ms - left_ms;
    // The limit itself is included: a device that left exactly kLeftListedMs ago is still listed.
    if (since > kLeftListedMs) continue;
    json item = base_item(d);
    item["status"] = "left";
    item["left_ms"] = left_ms;
    add_platform_and_person(item, state, d, folders);
    add_model_and_maker(item, state, d.id);
    left.emplace_back(left_ms, std::move(item));
  }
  // Latest first; equal times keep the order of the state. Times 5, 9, 5 come out as 9 and then
  // the two fives in their first order.
  std::stable_sort(left.begin(), left.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<json> out;
  out.reserve(left.size());
  for (auto& [_, item] : left) out.push_back(std::move(item));
  return out;
}

void phone_fields(json& item, const PhoneNumber& phone) {
  item["online"] = phone.online;
  if (phone.last_backup_ms) item["last_backup_ms"] = *phone.last_backup_ms;
  const auto& stats = phone.stats;
  // The order of these branches decides the status: being online wins even over a missing
  // permission, and the counts are looked at last.
  if (phone.online) {
    item["status"] = "backing_up";
  } else if (!stats) {
    // Without counts only a known backup time gives a status; a phone with neither gets no
    // "status" key.
    if (phone.last_backup_ms) item["status"] = "up_to_date";
    return;
  } else if (stats->permission == 2 || stats->permission == 3) {
    item["stop_reason"] = "permission";
    item["status"] = "stopped";
  } else {
    // Items not yet looked at count as waiting, because they may still need copying: to_copy 0 and
    // not_looked_at 3 give "waiting". An absent not_looked_at counts as 0.
    const std::uint64_t waiting = stats->to_copy + stats->not_looked_at.value_or(0);
    item["status"] = waiting == 0 ? "up_to_date" : "waiting";
  }
  if (phone.online && phone.live && phone.live->progress) {
    const auto& p = *phone.live->progress;
    json progress = {{"done_items", p.done_items}, {"total_items", p.total_items}};
    if (p.eta_s) progress["eta_s"] = *p.eta_s;
    item["progress"] = std::move(progress);
  }
  // An online phone may come this far without counts; it keeps its status and progress but gets no
  // "stats".
  if (!stats) return;
  // The position fixes the code: index 0 is code 1, so "screenshots" at index 1 is code 2. A new
  // word belongs at the end, since inserting one earlier would shift every code after it.
  static constexpr std::array<std::string_view, 8> kLeftOut{
      "near_copies", "screenshots", "documents",           "price_tags",
      "parked_car",  "other",       "presentation_slides", "not_from_camera"};
  json left_out = json::object();
  for (std::size_t i = 0; i < kLeftOut.size(); ++i) {
    const auto code = static_cast<std::uint64_t>(i + 1);
    const auto it = std::find_if(stats->left_out.begin(), stats->left_out.end(),
                                 [&](const auto& pair) { return pair.first == code; });
    // Each of the eight words is written, with 0 when the phone sent no count for it; codes above
    // 8 are not shown.
    left_out[std::string(kLeftOut[i])] = it == stats->left_out.end() ? 0 : it->second;
  }
  json shown = {{"on_phone", stats->on_phone},
                {"stored", stats->stored},
                {"carried", stats->carried},
                {"to_copy", stats->to_copy},
                {"not_kept", stats->not_kept.value_or(0)},
                {"edited_skipped", stats->edited_skipped.value_or(0)},
                {"icloud_only", stats->icloud_only.value_or(0)},
                {"not_looked_at", stats->not_looked_at.value_or(0)},
                {"left_out", std::move(left_out)}};
  if (phone.stored_here) {
    // Edited versions the phone skipped make its own count incomparable.
    const bool edited = stats->edited_skipped.value_or(0) > 0;
    const std::uint64_t here = *phone.stored_here;
    // Items the phone counts as stored beyond those held here: 120 against 115 gives 5. The
    // numbers are unsigned, so a phone count below the one here must give 0 rather than wrap
    // round.
    shown["copies"] = edited || stats->stored < here ? 0 : stats->stored - here;
  }
  item["stats"] = std::move(shown);
}

}  // namespace qor_state

namespace qor_state::devices {

using json = nlohmann::json;

json device_list(const DeviceSources& sources) {
  std::map<qor_record::ids::DeviceId, const PhoneNumber*> phones;
  // The map points into sources.phones, which must stay unchanged while it is used. If a device id
  // occurs twice, the first entry counts.
  for (const auto& p : sources.phones) phones.emplace(p.device_id, &p);
  json items = json::array();
  sources.record.read([&](const qor_record::record::FamilyRecord& record) {
    const auto& state = record.state();
    for (const auto& d : state.devices()) {
      if (!d.member) continue;
      json item = base_item(d);
      add_platform_and_person(item, state, d, sources.folders);
      if (is_phone(d)) {
        add_model_and_maker(item, state, d.id);
        if (const auto it = phones.find(d.id); it != phones.end()) phone_fields(item, *it->second);
        if (sources.ledger) {
          if (const auto seen = sources.ledger->last_contact(d.id)) {
            item["last_seen_ms"] = clamped(*seen);
          }
        }
      }
      if (d.id == sources.me) item["this"] = true;
      items.push_back(std::move(item));
    }
    // Still inside the same read, so a device that is leaving cannot show up both as a member and
    // as left, or drop out of both.
    for (auto& item : left_devices(state, sources.folders, sources.now_ms)) {
      items.push_back(std::move(item));
    }
  });
  return json{{"items", std::move(items)}};
}

json person_list(const PersonSources& sources) {
  struct Person {
    qor_record::ids::PersonId id;
    std::string name, folder;
    std::vector<std::string> devices;
    bool shared = false;
  };
  std::vector<Person> persons;
  sources.record.read([&](const qor_record::record::FamilyRecord& record) {
    const auto& state = record.state();
    const auto members = state.devices();
    for (const auto& [key, slot] : state.with_prefix("person/")) {
      std::string_view rest = std::string_view(key).substr(7);
      const auto slash = rest.find('/');
      // Only the "added" key starts a person, so one with several slots is listed once:
      // "person/<id>/added" loses its first 7 characters and leaves "<id>/added".
      if (slash == std::string_view::npos || rest.substr(slash + 1) != "added") continue;
      auto id = qor_record::ids::PersonId::from_str(rest.substr(0, slash));
      if (!id) continue;
      Person p{*id,
               text_slot(state, qor_record::state::keys::person(*id, "name")).value_or(""),
               text_slot(state, qor_record::state::keys::person(*id, "folder")).value_or(""),
               {},
               state.contains(qor_record::state::keys::person(*id, "shared"))};
      for (const auto& d : members) {
        // A device without a person matches nobody, and one that is no longer a member is left out
        // of its person's devices.
        if (d.member && state.device_person(d.id) == *id) p.devices.push_back(d.id.text());
      }
      persons.push_back(std::move(p));
    }
  });
  json items = json::array();
  for (auto& p : persons) {
    json item = {{"id", p.id.text()},
                 {"name", std::move(p.name)},
                 {"folder_name", std::move(p.folder)},
                 {"devices", std::move(p.devices)}};
    // Counting may query the library, so it waits until the record's read is over. No counter and
    // a failed count both show as 0.
    const auto count = sources.photo_count ? sources.photo_count(p.id) : std::nullopt;
    item["photo_count"] = count.value_or(0);
    if (p.shared) item["shared"] = true;
    items.push_back(std::move(item));
  }
  return json{{"items", std::move(items)}};
}

}  // namespace qor_state::devices
