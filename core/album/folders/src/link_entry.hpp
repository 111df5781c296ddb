#pragma once
// `link` with what became of the photo, for the pass: after a folder that
// cannot be made it stops trying that album's other photos.

#include <cstdint>

#include "qor/album/folders/entries.hpp"

namespace qor_album::folders::detail {

enum class Linked : std::uint8_t { made, adopted, no_original, no_folder, failed, no_free_name };

Result<Linked> link_entry(const Library& library, std::string_view album, std::string_view folder,
                          const Hash32& hash, AlbumSync& report);

}  // namespace qor_album::folders::detail
