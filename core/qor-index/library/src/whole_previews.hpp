#pragma once
// Which recorded preview files of a page of photos are whole JPEGs. The
// previews folder and each of its two-digit sub-folders are opened once for
// the page, and each file is checked by its name in its open sub-folder, so
// that a page resolves no long path per preview and opens nothing for a
// sub-folder that does not exist.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "qor/log/ids.hpp"

namespace qor_index::library {

class WholePreviews {
 public:
  explicit WholePreviews(std::filesystem::path previews_folder);
  ~WholePreviews();
  WholePreviews(const WholePreviews&) = delete;
  WholePreviews& operator=(const WholePreviews&) = delete;

  // Whether the file of `hash`'s preview of `px` pixels is a whole JPEG.
  bool whole(const qor_log::ids::Hash32& hash, std::uint32_t px);
  // Leaves out of `sizes` those whose file is not whole.
  void keep_whole(const qor_log::ids::Hash32& hash, std::vector<std::uint32_t>& sizes);

 private:
  // -1: not opened yet; -2: could not be opened (nothing in it is whole).
  int folder_fd(std::uint8_t first_byte);

  std::filesystem::path folder_;
  int root_ = -1;
  std::array<int, 256> subs_{};
};

}  // namespace qor_index::library
