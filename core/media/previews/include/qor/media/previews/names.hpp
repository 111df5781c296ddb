#pragma once
// Where preview files live and how they are named: the previews folder, a
// folder named by the first two digits of the photo's hash, and
// "<hash>_<size>.jpg".

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "qor/record/formats/ids.hpp"

namespace qor_media::previews {

using qor_record::ids::Hash32;

// The long-side limits of the two previews, which also name their files.
inline constexpr std::uint32_t kLargeSize = 1600;
inline constexpr std::uint32_t kSmallSize = 320;

std::filesystem::path preview_path(const std::filesystem::path& previews_folder, const Hash32& hash,
                                   std::uint32_t size);

struct PreviewName {
  Hash32 hash;
  std::uint32_t size = 0;
  auto operator<=>(const PreviewName&) const = default;
};

// The inverse of the name rule; nothing for any other name.
std::optional<PreviewName> parse_preview_name(std::string_view file_name);

// Whether the file starts with the JPEG start marker and ends with the end
// marker; false when it cannot be read.
bool is_whole_jpeg(const std::filesystem::path& path);
// The same for `name` in the open folder `dir`: a check of many files of one
// folder resolves only their names. `opened`, when given, gets the stat of
// the file that was read (left as it was when none could be opened).
bool is_whole_jpeg_at(int dir, const char* name, struct stat* opened = nullptr);

}  // namespace qor_media::previews
