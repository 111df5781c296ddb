#pragma once
// The judgement of a folder proposed for the family's library: which file
// system holds it, how much room that has, whether it keeps hard links,
// sits on a network volume, in a cloud-synced or a system folder, and
// whether it must be refused. Nothing here fails: what cannot be read
// gives a neutral value.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/library/diskguard/space.hpp"
#include "qor/library/volume/volume.hpp"

namespace qor_api::routes_setup {

// The one refusal: files of 4 GiB and more cannot be stored there.
inline constexpr std::string_view kFat32Limit = "fat32_4gb_limit";

struct FolderCheck {
  std::string file_system = "other";
  // In this order when present: "network_drive" or "no_hard_links",
  // "cloud_synced_folder", "inside_system_folder".
  std::vector<std::string> warnings;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::optional<std::string> refused;
  bool hard_links = false;
  // This process may write in the nearest existing folder on the path.
  bool writable = false;

  friend bool operator==(const FolderCheck&, const FolderCheck&) = default;
};

// Where a check reads the system: the space and the volume of a path, and
// the environment. `system()` asks the real ones; tests play recorded
// volumes through the same seams.
struct Probe {
  qor_library::diskguard::SharedSpaceSource space;
  std::function<qor_library::volume::VolumeInfo(const std::filesystem::path&)> volume;
  std::function<std::optional<std::string>(const char* name)> env;

  static Probe system();
};

// "xfs", "btrfs", "ntfs", "refs", "apfs", "ext4", compared exactly.
bool has_hard_links(std::string_view file_system);

// Blocking: metadata reads up the path, a space query and the volume
// lookup (which a hung network mount can hold). `path` is a full path.
FolderCheck check_folder(std::string_view path);
FolderCheck check_folder(std::string_view path, const Probe& probe);

// The first of `path` and its parents whose metadata can be read; `path`
// itself when none can.
std::string nearest_existing(std::string_view path);

}  // namespace qor_api::routes_setup
