#pragma once
// Making a folder on a plugged drive the family's Mirror, or taking back a
// Mirror folder of the family that the drive already holds, and announcing
// the drive to the family by one record entry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/crypto/random.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/usb/env.hpp"
#include "qor/roles/usb/error.hpp"
#include "qor/roles/usb/mirror.hpp"

namespace qor_roles::usb {

inline constexpr std::string_view kDefaultMirrorFolder = "Family Photos";
// The longest folder name (bytes) a new Mirror folder gets.
inline constexpr std::size_t kMirrorFolderBytes = 80;

struct MakeRequest {
  std::filesystem::path root;
  std::string name;
  std::string family;
  std::string genesis;
  std::string fs;
  std::vector<std::string> active_drives;
  std::vector<std::string> removed_drives;
  std::optional<std::string> folder;
  DeviceId device{};
  std::uint64_t needs_bytes = 0;
};

// The folder name a new Mirror gets for the asked text.
std::string mirror_folder_name(std::string_view asked);

// Folders and README, then mirror.json, then the record entry; nothing is
// written before a refusal. A record entry that cannot be appended takes
// back the mirror.json this call wrote. `random` is where the new drive id
// comes from (the system's source in the program).
std::expected<UsbMirror, MirrorError> make_it_a_mirror(
    std::shared_ptr<const env::Env> env, const std::filesystem::path& state_folder,
    const MakeRequest& request, RecordSink& sink,
    const qor_crypto::random::EntropyRead& random = {});

}  // namespace qor_roles::usb
