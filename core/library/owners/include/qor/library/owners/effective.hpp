#pragma once
// The folder names actually used in the photo folder, and who owns each.
//
// At the top of the photo folder there is one folder per person; inside a
// person's folder one per device or source. People choose the names, so
// two may choose the same one, or one the library or a file system keeps
// for itself ("Albums", ".qor", "lost+found", ...). `compute` cleans every
// name and numbers it (" (2)", " (3)", ...) until it is unique by name key:
// the person added first, and the device folder made first, keep the plain
// name. Device folders of different people may share a name.
//
// A new phone may continue an old one; it then stores into the old phone's
// folder. Chains of phones that loop or point at a phone that is not known
// are followed a bounded number of steps and always end.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/library/owners/inputs.hpp"

namespace qor_library::owners {

// A device folder to rename inside a person folder whose name stays.
struct DeviceFolderMove {
  PersonId person;
  FolderOwner owner;
  std::string person_folder;
  std::string from;
  std::string to;

  friend bool operator==(const DeviceFolderMove&, const DeviceFolderMove&) = default;
};

class EffectiveFolders {
 public:
  using DeviceKey = std::pair<PersonId, FolderOwner>;

  static EffectiveFolders compute(const FolderInputs& inputs);

  std::optional<std::string> person_folder(const PersonId& person) const;
  std::optional<std::string> device_folder(const PersonId& person, const FolderOwner& owner) const;
  bool has_device_folder(const PersonId& person, const FolderOwner& owner) const;
  // Names the folder of that pair, replacing the computed name: a folder
  // already on disk goes on under the name it has.
  void keep_device_folder(const PersonId& person, const FolderOwner& owner, std::string name);

  // The phone's chain root: the phone reached by following `continues`
  // links, stopping before the link back to the start and after as many
  // steps as there are phones plus one.
  DeviceId phone_root(const DeviceId& phone) const;
  // Where the phone's photos go inside the person's folder: the folder of
  // its chain root.
  std::optional<std::string> phone_folder(const PersonId& person, const DeviceId& phone) const;
  // The phone, then the older phones whose folder it continues, in chain
  // order, each once.
  std::vector<DeviceId> phones_sharing(const DeviceId& phone) const;
  // The phone whose photos belong in the person's device folder of that
  // name (compared by name key): of the phones whose root owns the folder,
  // the one that became a member last; the owner itself when no phone has
  // it as root; none for a source's folder or an unknown name.
  std::optional<DeviceId> phone_by_folder(const PersonId& person, std::string_view folder) const;
  // The person whose top folder has that name (by name key).
  std::optional<PersonId> person_by_folder(std::string_view folder) const;
  // Every (person, folder name) of the source, in person order.
  std::vector<std::pair<PersonId, std::string>> source_folders(const SourceId& source) const;
  // The name keys of the person's device folders.
  std::set<std::string> device_folders_of(const PersonId& person) const;

  // Device folders renamed inside person folders whose name is the same in
  // both results. A pair missing on either side, or whose person folder
  // changed, moves with its person folder instead and gives no move here.
  static std::vector<DeviceFolderMove> device_moves(const EffectiveFolders& old_folders,
                                                    const EffectiveFolders& new_folders);

  const std::map<PersonId, std::string>& persons() const { return persons_; }
  const std::map<DeviceKey, std::string>& devices() const { return devices_; }
  const std::map<DeviceId, PhoneInput>& phones() const { return phones_; }

  friend bool operator==(const EffectiveFolders&, const EffectiveFolders&) = default;

 private:
  std::map<PersonId, std::string> persons_;
  std::map<DeviceKey, std::string> devices_;
  std::map<DeviceId, PhoneInput> phones_;
};

}  // namespace qor_library::owners
