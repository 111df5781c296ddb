#pragma once
// Files in the photo folder that no phone or computer of the family sent:
// file rows without a photo. The screen lists them a page at a time, marked
// by their first bytes, and can take them all in as photos.

#include <cstdint>
#include <utility>
#include <vector>

#include "qor/library/index/unknown_files.hpp"

namespace qor_library::core {

struct UnknownFilesChecked {
  // The page in path order; the flag is false for a file known to be no
  // photo or video.
  std::vector<std::pair<qor_library::index::UnknownFile, bool>> items;
  // In the whole library.
  std::uint64_t total = 0;
  // In person folders: those that may be media, and those known not to be.
  std::uint64_t in_person_folders = 0;
  std::uint64_t not_media_in_person_folders = 0;

  bool operator==(const UnknownFilesChecked&) const = default;
};

// What a take-in did with every file without a photo.
struct TakeInCounts {
  std::uint64_t taken_in = 0;
  std::uint64_t already_photos = 0;
  std::uint64_t changed_or_gone = 0;
  std::uint64_t not_photos_or_videos = 0;
  // Left where they are and still listed.
  std::uint64_t not_in_a_person_folder = 0;

  bool operator==(const TakeInCounts&) const = default;
};

}  // namespace qor_library::core
