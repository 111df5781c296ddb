/*
 * Answers questions about the computed folders and compares two results. Phone queries rest on the
 * `continues` links: `phone_folder` goes from a phone through its root to a folder, and
 * `phone_by_folder` goes the other way. Lookups by folder name compare name keys, so a name in
 * another case still matches. Of the methods here, only `keep_device_folder` changes the maps.
 */
#include <algorithm>

#include "qor/library/names/names.hpp"
#include "qor/library/owners/effective.hpp"

namespace qor_library::owners {

namespace {

template <class Map, class Key>
auto find_value(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> EffectiveFolders::person_folder(const PersonId& person) const {
  return find_value(persons_, person);
}

std::optional<std::string> EffectiveFolders::device_folder(const PersonId& person,
                                                           const FolderOwner& owner) const {
  return find_value(devices_, DeviceKey{person, owner});
}

bool EffectiveFolders::has_device_folder(const PersonId& person, const FolderOwner& owner) const {
  return devices_.contains(DeviceKey{person, owner});
}

// Stores the name as given, without cleaning it or checking that its key is free among the
// person's folders. A pair that had no folder gains one.
void EffectiveFolders::keep_device_folder(const PersonId& person, const FolderOwner& owner,
                                          std::string name) {
  devices_.insert_or_assign(DeviceKey{person, owner}, std::move(name));
}

// A to B to C gives C. A phone not in the map is its own root, and a link to an unknown phone ends
// the walk at that phone. In a loop of two, each has the other as root.
DeviceId EffectiveFolders::phone_root(const DeviceId& phone) const {
  // Links come from other devices: a loop that does not pass the start
  // ends after as many steps as a chain without a loop could take.
  DeviceId at = phone;
  // With A to B, B to C and C back to B, a walk from A never meets A again: three phones allow
  // four steps, B, C, B, C, and the result is C.
  for (std::size_t steps = 0; steps <= phones_.size(); ++steps) {
    const auto it = phones_.find(at);
    if (it == phones_.end() || !it->second.continues || *it->second.continues == phone) break;
    at = *it->second.continues;
  }
  return at;
}

std::optional<std::string> EffectiveFolders::phone_folder(const PersonId& person,
                                                          const DeviceId& phone) const {
  return device_folder(person, phone_root(phone));
}

std::vector<DeviceId> EffectiveFolders::phones_sharing(const DeviceId& phone) const {
  std::vector<DeviceId> chain{phone};
  for (std::size_t steps = 0; steps <= phones_.size(); ++steps) {
    const auto it = phones_.find(chain.back());
    if (it == phones_.end() || !it->second.continues) break;
    const DeviceId next = *it->second.continues;
    // Unlike `phone_root`, this stops at any phone already listed, which keeps each one single.
    // The list can be one longer than the map, as the last link may name an unknown phone.
    if (std::find(chain.begin(), chain.end(), next) != chain.end()) break;
    chain.push_back(next);
  }
  return chain;
}

std::optional<DeviceId> EffectiveFolders::phone_by_folder(const PersonId& person,
                                                          std::string_view folder) const {
  const std::string key = qor_library::names::name_key(folder);
  const DeviceId* owner = nullptr;
  // The person's folders start at the smallest owner: the all-zero device.
  for (auto it = devices_.lower_bound(DeviceKey{person, FolderOwner(DeviceId{})});
       it != devices_.end() && it->first.first == person; ++it) {
    if (qor_library::names::name_key(it->second) != key) continue;
    // Points at the key inside the map, which stays valid because nothing here changes `devices_`.
    // Should two folders share a key, the first in owner order is taken.
    owner = it->first.second.device();
    if (owner == nullptr) return std::nullopt;  // a camera's or card's folder
    break;
  }
  if (owner == nullptr) return std::nullopt;

  const PhoneInput* latest = nullptr;
  for (const auto& [id, phone] : phones_) {
    if (phone_root(id) != *owner) continue;
    // Equal member triples fall back to the larger identifier, so the choice is the same on every
    // device with the same inputs. If B continues A and became a member later, A's folder gives B.
    if (latest == nullptr ||
        std::tie(latest->member, latest->id) < std::tie(phone.member, phone.id)) {
      latest = &phone;
    }
  }
  return latest ? latest->id : *owner;
}

std::optional<PersonId> EffectiveFolders::person_by_folder(std::string_view folder) const {
  const std::string key = qor_library::names::name_key(folder);
  for (const auto& [person, name] : persons_) {
    if (qor_library::names::name_key(name) == key) return person;
  }
  return std::nullopt;
}

std::vector<std::pair<PersonId, std::string>> EffectiveFolders::source_folders(
    const SourceId& source) const {
  std::vector<std::pair<PersonId, std::string>> out;
  // The map is ordered by person first, so finding one source means going through all of it.
  for (const auto& [key, name] : devices_) {
    if (const SourceId* s = key.second.source(); s && *s == source)
      out.emplace_back(key.first, name);
  }
  return out;
}

std::set<std::string> EffectiveFolders::device_folders_of(const PersonId& person) const {
  std::set<std::string> out;
  for (auto it = devices_.lower_bound(DeviceKey{person, FolderOwner(DeviceId{})});
       it != devices_.end() && it->first.first == person; ++it) {
    out.insert(qor_library::names::name_key(it->second));
  }
  return out;
}

std::vector<DeviceFolderMove> EffectiveFolders::device_moves(const EffectiveFolders& old_folders,
                                                             const EffectiveFolders& new_folders) {
  std::vector<DeviceFolderMove> moves;
  for (const auto& [key, from] : old_folders.devices_) {
    const auto to = new_folders.devices_.find(key);
    // Compares the exact text, not the name key, so a change of case alone is a move too.
    if (to == new_folders.devices_.end() || to->second == from) continue;
    const auto old_person = old_folders.person_folder(key.first);
    // A person missing from the new result compares unequal as well, and gives no move.
    if (!old_person || old_person != new_folders.person_folder(key.first)) continue;
    // Moves come in person and owner order, which is not an order for carrying them out one by
    // one: when two folders swap "Phone" and "Phone (2)", the target of each is still in use by
    // the other.
    moves.push_back(DeviceFolderMove{key.first, key.second, *old_person, from, to->second});
  }
  return moves;
}

}  // namespace qor_library::owners
