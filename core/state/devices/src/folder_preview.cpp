// The folder preview of a pairing: the names the library would give the
// new device's person folder and device folder, and the person's phones of
// the same model.

#include "qor/state/devices/folder_preview.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/library/names/names.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"
#include "state_slots.hpp"

namespace qor_state::devices {
namespace {

using json = nlohmann::json;
using qor_record::ids::DeviceId;
using qor_record::ids::PersonId;
namespace names = qor_library::names;
namespace keys = qor_record::state::keys;

constexpr std::uint64_t kPhoneRole = 4;
constexpr std::string_view kPersonFallback = "Person";
constexpr std::string_view kDeviceFallback = "Device";

using slots::model_key;

// The first numbered form of `clean` whose name key is free, as the
// library numbers a folder name that is taken; the name itself when every
// number is taken.
std::string numbered(const std::string& clean, std::size_t limit,
                     const std::function<bool(std::string_view)>& taken) {
  auto free = names::first_free(clean, limit, [&](std::string_view n) { return !taken(n); });
  return free ? std::move(*free) : clean;
}

// The base joined with one folder name as text. A name taken unchanged from
// the record may begin with "/", which must not replace the base.
std::string joined(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  return base.ends_with('/') ? base + name : base + "/" + name;
}

struct PersonFolder {
  std::string name;
  bool clash = false;
};

PersonFolder person_folder(const std::string& person_name, const std::optional<PersonId>& person,
                           const std::optional<qor_library::owners::EffectiveFolders>& folders) {
  // An existing person keeps the folder the library already gave them.
  if (person && folders) {
    auto existing = folders->person_folder(*person);
    return {existing ? std::move(*existing) : person_name, false};
  }
  const std::string clean = names::clean(person_name, names::person_folder_units, kPersonFallback);
  std::set<std::string> taken;
  if (folders) {
    for (const auto& [_, folder] : folders->persons()) taken.insert(names::name_key(folder));
  }
  std::string folder = numbered(clean, names::person_folder_units, [&](std::string_view n) {
    return names::is_reserved_top(n) || taken.contains(names::name_key(n));
  });
  const bool clash = folder != clean;
  return {std::move(folder), clash};
}

struct SameModel {
  json item;
  std::optional<std::int64_t> last_backup_ms;
};

// The person's phones of the model that no other device continues,
// members and removed ones, newest backup first.
json same_model(const PreviewSources& sources, const PersonId& person, const std::string& key) {
  const auto received =
      sources.received_ms ? sources.received_ms() : std::map<DeviceId, std::int64_t>{};
  std::vector<std::pair<DeviceId, SameModel>> kept;
  sources.record->read([&](const qor_record::record::FamilyRecord& record) {
    const auto& state = record.state();
    const auto devices = state.devices();
    std::set<DeviceId> continued;
    for (const auto& d : devices) {
      const auto* link = state.slot(keys::device(d.id, "continues"));
      if (link == nullptr) continue;
      if (const auto bytes = link->value.as_fixed<32>()) continued.insert(DeviceId{*bytes});
    }
    for (const auto& d : devices) {
      if (d.role_code != kPhoneRole || continued.contains(d.id)) continue;
      if (state.device_person(d.id) != person) continue;
      const auto model = slots::text(state, keys::device(d.id, "model"));
      if (!model || model_key(*model) != key) continue;
      json item = {{"id", d.id.text()},
                   {"name", d.name.value_or("")},
                   {"folder_name", nullptr},
                   {"removed", !d.member}};
      if (sources.folders) {
        if (auto phone = sources.folders->phone_folder(person, d.id)) {
          const auto owner = sources.folders->person_folder(person);
          item["folder_name"] = owner ? *owner + "/" + *phone : *phone;
        }
      }
      kept.emplace_back(d.id, SameModel{std::move(item), std::nullopt});
    }
  });
  // The live state has its own lock: asked once the record's is let go.
  for (auto& [id, phone] : kept) {
    if (sources.live_backup_ms) phone.last_backup_ms = sources.live_backup_ms(id);
    if (!phone.last_backup_ms) {
      if (const auto it = received.find(id); it != received.end())
        phone.last_backup_ms = it->second;
    }
    phone.item["last_backup_ms"] =
        phone.last_backup_ms ? json(*phone.last_backup_ms) : json(nullptr);
  }
  // Newest first, phones never backed up last; equal times keep the
  // record's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second.last_backup_ms;
    const auto& y = b.second.last_backup_ms;
    if (x.has_value() != y.has_value()) return x.has_value();
    return x && *x > *y;
  });
  json out = json::array();
  for (auto& [_, phone] : kept) out.push_back(std::move(phone.item));
  return out;
}

}  // namespace

json folder_preview(const PreviewSources& sources, const PreviewAsk& ask) {
  const bool node = sources.record.has_value();
  std::optional<PersonId> person;
  if (ask.person_id) {
    if (auto id = PersonId::from_str(*ask.person_id)) person = *id;
  }

  std::string person_name;
  if (ask.person_id && node) {
    if (person) {
      person_name = sources.record->read([&](const qor_record::record::FamilyRecord& record) {
        return slots::text(record.state(), keys::person(*person, "name")).value_or("");
      });
    }
  } else if (ask.name) {
    person_name = *ask.name;
  }
  // The name goes back to the page as JSON text, whatever bytes it came as.
  person_name = qor_text::to_valid_utf8(person_name);

  std::string wish(kDeviceFallback);
  if (ask.device_folder && !qor_text::trim_white_space(*ask.device_folder).empty()) {
    wish = qor_text::trim_white_space(*ask.device_folder);
  } else if (ask.model && !qor_text::trim_white_space(*ask.model).empty()) {
    wish = qor_text::trim_white_space(*ask.model);
  }

  const auto top = person_folder(person_name, person, sources.folders);
  const std::string device_clean = names::clean(wish, names::device_folder_units, kDeviceFallback);
  std::set<std::string> device_taken;
  if (person && sources.folders) device_taken = sources.folders->device_folders_of(*person);
  std::string device_folder =
      numbered(device_clean, names::device_folder_units,
               [&](std::string_view n) { return device_taken.contains(names::name_key(n)); });
  const bool device_clash = device_folder != device_clean;

  const std::string path = joined(sources.library_folder.native(), top.name);
  const std::string device_path = joined(path, device_folder);

  json phones = json::array();
  if (node && ask.model && person) {
    if (const auto key = model_key(*ask.model); !key.empty())
      phones = same_model(sources, *person, key);
  }

  return json{{"name", std::move(person_name)},
              {"folder_name", top.name},
              {"path", qor_text::to_valid_utf8(path)},
              {"clash", top.clash},
              {"device_folder_name", std::move(device_folder)},
              {"device_path", qor_text::to_valid_utf8(device_path)},
              {"device_clash", device_clash},
              {"same_model", std::move(phones)}};
}

}  // namespace qor_state::devices
