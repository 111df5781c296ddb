#pragma once
// The rows of table `album_links`: which file under the top folder "Albums"
// stands for which photo of which album. An album holds a photo once and a
// file stands for one link.

#include <string>

#include "qor/record/formats/ids.hpp"

namespace qor_library::index {

struct AlbumLinkRow {
  // The album's id text.
  std::string album;
  qor_record::ids::Hash32 hash;
  // Relative to the library folder, inside "Albums".
  std::string rel_path;

  bool operator==(const AlbumLinkRow&) const = default;
};

}  // namespace qor_library::index
