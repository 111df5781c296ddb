#pragma once
// family.json: which family and which device a photo folder belongs to,
// written when the folder is set up and whenever one of its facts changes.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qor_library::qordir {

struct FamilyJson {
  std::string family;
  std::string genesis;
  std::string root_key;
  std::string family_name;
  // The text form of the device that set up and owns the folder.
  std::string device;
  // "photo_home", "mirror" or "viewer".
  std::string role;
  // 32 lower-case hex digits made at set-up; a new set-up gives a new one.
  std::string folder_instance;
  std::uint64_t created_ms = 0;
  // The creator's pointer to the family's keys, any JSON value, kept as is.
  nlohmann::json key_ref;
  // The kind of file system that holds the folder ("other" when unknown).
  std::string fs;
  // How album folders are made here: "none", "hardlink" or "copy".
  std::string album_folders;
  std::string app_version;
  std::uint64_t written_ms = 0;
  // Members a newer version wrote, kept as read and written back.
  nlohmann::json unknown{};

  // Every member is required; others are kept in `unknown`.
  static std::optional<FamilyJson> from_json(const nlohmann::json& value);
  bool operator==(const FamilyJson&) const = default;
};

// "v" first, then the members in the order above, then the unknown ones.
void to_json(nlohmann::ordered_json& out, const FamilyJson& doc);

}  // namespace qor_library::qordir
