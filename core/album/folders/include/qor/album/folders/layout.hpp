#pragma once
// Album folders on disk: under the top folder "Albums" of the library
// folder, one folder per album, holding one hard link of each of its
// photos' originals. This header holds what the album folder code and its
// callers exchange, and the folder names: which album gets which name, and
// the parking names a folder takes while it makes way for another.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/record/formats/ids.hpp"

namespace qor_album::folders {

using qor_record::ids::Hash32;

inline constexpr std::string_view kAlbumsFolder = "Albums";
// A folder under "Albums" named this and a number is between the two
// halves of a move.
inline constexpr std::string_view kParkingPrefix = ".qor-moving-";
inline constexpr std::uint32_t kParkingNames = 1000;

// One album as the caller hands it over.
struct AlbumFolder {
  // As in the album link rows.
  std::string id;
  // The folder name is made from it.
  std::string name;
  // In album order; empty when only folder names are wanted.
  std::vector<Hash32> photos;
};

// What one pass did.
struct AlbumSync {
  // One line per file-system failure, in the order met.
  std::vector<std::string> errors;
  std::uint64_t linked = 0;
  std::uint64_t unlinked = 0;
  std::uint64_t renamed = 0;
  // Entries whose row went but whose file stayed, because it was not a
  // plain second link of the photo.
  std::uint64_t kept = 0;
  // Equal copies found at an entry's first name and taken as the entry.
  std::uint64_t adopted = 0;
  std::uint64_t taken_back = 0;
  // Photos without an original file to link to.
  std::uint64_t no_original = 0;
  // The keep-going test said no before the pass was done.
  bool stopped = false;

  bool operator==(const AlbumSync&) const = default;
};

// One folder name per album, in the albums' order: the album name cleaned
// (80 UTF-16 units, 255 bytes, "Album" when nothing is left) and numbered
// " (2)" ... " (9999)" when an earlier album has it in any case or
// composition. When every number is taken the name stays unnumbered.
std::vector<std::string> folder_names(std::span<const AlbumFolder> albums);

// "Albums/Trip/a.jpg" -> "Albums/Trip"; a path without "/" whole.
std::string_view folder_of(std::string_view rel_path);
// "Albums/Trip" -> "Trip"; a path without "/" whole.
std::string_view folder_of_name(std::string_view rel_path);

// "Albums" joined with a name: the folder's path relative to the library.
std::string album_path(std::string_view name);

// The name keys of everything directly in "Albums" whose name is UTF-8;
// empty when "Albums" cannot be read.
std::set<std::string> names_in_albums(const std::filesystem::path& library_folder);

// "Albums/.qor-moving-..." for every entry of "Albums" with that prefix and
// a UTF-8 name, in ascending byte order.
std::vector<std::string> waiting_folders(const std::filesystem::path& library_folder);

// The first parking path ("Albums/.qor-moving-1" ... "-1000") at which
// nothing exists; none when all are taken.
std::optional<std::string> waiting_name(const std::filesystem::path& library_folder);

}  // namespace qor_album::folders
