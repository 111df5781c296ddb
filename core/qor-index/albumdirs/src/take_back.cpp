#include "qor/index/albumdirs/sync.hpp"

namespace qor_index::albumdirs {

// Taking back folders that an earlier index made is not built yet: until
// then every folder from before the index is left as it is, and its album
// gets a folder of its own.
Result<void> take_back_old_folders(const Library&, std::span<const AlbumFolder>,
                                   std::span<const std::string>, std::span<LinkRows>, AlbumSync&,
                                   const KeepGoing&) {
  return {};
}

}  // namespace qor_index::albumdirs
