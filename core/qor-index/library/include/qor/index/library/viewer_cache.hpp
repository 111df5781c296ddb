#pragma once
// How a Viewer computer names the originals it fetched from the Photo home:
// the cache folder, "originals", the first two digits of the hash, and the
// hash followed by the extension of the photo's original name.

#include <filesystem>
#include <string>
#include <string_view>

#include "qor/log/ids.hpp"

namespace qor_index::library::viewer {

// "." and the text after the last "." of `file_name` in ASCII lower case,
// when that text is 1 to 16 ASCII letters or digits; empty otherwise.
std::string cache_ext(std::string_view file_name);

// The cached original of a photo under the hidden folder's `cache` folder.
// Touches no file.
std::filesystem::path cache_file(const std::filesystem::path& cache_folder,
                                 const qor_log::ids::Hash32& hash, std::string_view original_name);

}  // namespace qor_index::library::viewer
