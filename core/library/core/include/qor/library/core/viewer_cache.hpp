#pragma once
// How a Viewer computer names the originals it fetched from the Photo home:
// the cache folder, "originals", the first two digits of the hash, and the
// hash followed by the extension of the photo's original name. Nothing of
// the cache is in the index: the folder listing is the truth, and a file's
// photo is read back from its name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/record/formats/ids.hpp"

namespace qor_library::core::viewer {

// "." and the text after the last "." of `file_name` in ASCII lower case,
// when that text is 1 to 16 ASCII letters or digits; empty otherwise.
std::string cache_ext(std::string_view file_name);

// The cached original of a photo under the hidden folder's `cache` folder.
// Touches no file.
std::filesystem::path cache_file(const std::filesystem::path& cache_folder,
                                 const qor_record::ids::Hash32& hash,
                                 std::string_view original_name);

// The photo of a cache file: its name up to the first "." read as hash
// text; none for any other name.
std::optional<qor_record::ids::Hash32> cache_hash_of(std::string_view file_name);

// One file of the cache as listed.
struct CacheEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  // Since the epoch, negative before it; 0 when it cannot be read. Every
  // use of the file sets it, so eviction takes the oldest first.
  std::int64_t modified_ms = 0;
  std::optional<qor_record::ids::Hash32> hash;

  bool operator==(const CacheEntry&) const = default;
};

// Every regular file directly inside each sub-folder of "originals" under
// `cache_folder`, sub-folders and files in name order. Links are neither
// followed nor listed (eviction must never reach outside the cache);
// deeper folders and what cannot be read are left out. Never fails.
std::vector<CacheEntry> cache_files(const std::filesystem::path& cache_folder);

// What one eviction removed.
struct EvictReport {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // On-demand 1600 px previews, and their bytes as their rows recorded.
  std::uint64_t previews = 0;
  std::uint64_t preview_bytes = 0;

  bool operator==(const EvictReport&) const = default;
};

// The file opens and begins with FF D8 FF.
bool is_jpeg_file(const std::filesystem::path& path);

}  // namespace qor_library::core::viewer
