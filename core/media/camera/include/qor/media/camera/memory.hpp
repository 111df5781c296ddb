#pragma once
// What the library remembers of cameras beyond one import: which source an
// alias key names, and the plan of what a card holds that is new. The
// memory files are caches: a missing or unreadable file reads as empty.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/media/camera/import.hpp"

namespace qor_media::camera {

// "aliases.json" in the cache's "cameras" folder: alias key to source text.
std::filesystem::path camera_aliases_path(const std::filesystem::path& cache);
std::map<std::string, std::string> camera_aliases(const std::filesystem::path& cache);
// The map from the file's text: empty unless it is one JSON object without
// a repeated key. A value that is not text keeps its key but names nothing.
std::map<std::string, std::string> aliases_from_json(std::string_view text);
// The first of the keys that is remembered decides: its source, or none
// when its value is not a source ID (later keys are not tried).
std::optional<SourceId> camera_alias(const std::filesystem::path& cache,
                                     const std::vector<std::string>& keys);
// Remembers every key for the source (moving keys of other sources);
// written only when something changed, and failures are ignored.
void learn_camera_alias(const qor_files::SafeFs& fs, const std::filesystem::path& cache,
                        const SourceId& source, const std::vector<std::string>& keys);

// Screen captures, by the name key of the file name.
bool looks_like_junk(std::string_view name);

struct CameraPlan {
  std::vector<std::size_t> items;  // indices into the item list, in import order
  std::uint64_t total_items = 0;
  std::uint64_t new_photos = 0;
  std::uint64_t new_videos = 0;
  std::uint64_t new_bytes = 0;
};

// The items to import: media items not left out as junk (when asked) nor
// remembered in `seen` under a hash the library has a photo for, sorted by
// folder, lower-case stem and lower-case extension.
std::expected<CameraPlan, IndexError> plan_camera_import(CameraLibrary& library,
                                                         const std::vector<CardItem>& items,
                                                         const Seen* seen, bool skip_junk);

}  // namespace qor_media::camera
