#pragma once
// A Viewer computer's side of the library: the catalogue of the Photo home's
// photos kept in its own index (status "elsewhere" rows with a catalogue
// row each), and the albums it keeps as real copies under "Albums".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/library/core/library.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::core::viewer {

// The index meta key of the catalogue's completion mark: absent before any
// pass, "0" once one began, "1" once one completed.
inline constexpr std::string_view kCatalogueCompleteKey = "viewer_catalogue_complete";
// Items stored per transaction of `store_catalogue`.
inline constexpr std::size_t kCatalogueBatch = 1000;

// What one `store_catalogue` call did.
struct CatalogueReport {
  // New photos: photo row and catalogue row written.
  std::uint64_t added = 0;
  // Known catalogue photos whose catalogue row was new or differed.
  std::uint64_t updated = 0;
  // Unsafe path, deleted here, or a photo this computer holds itself.
  std::uint64_t skipped = 0;

  bool operator==(const CatalogueReport&) const = default;
};

// Counts the catalogue as being filled while it lives. Keeps the library
// open.
class CatalogueHold {
 public:
  explicit CatalogueHold(Library library) : library_(std::move(library)) {}
  CatalogueHold(CatalogueHold&& other) noexcept
      : library_(std::move(other.library_)), held_(std::exchange(other.held_, false)) {}
  CatalogueHold& operator=(CatalogueHold&&) = delete;
  CatalogueHold(const CatalogueHold&) = delete;
  ~CatalogueHold();

 private:
  Library library_;
  bool held_ = true;
};

// One album folder that wants a copy of a photo.
struct KeptDest {
  // The album's identifier text.
  std::string album;
  // Its folder name under "Albums"; checked with `safe_folder` before use.
  std::string folder;

  bool operator==(const KeptDest&) const = default;
};

// One photo the Viewer wants kept, and where.
struct KeptWant {
  // The photo's original file name.
  std::string name;
  // In the plan's order; the first that lacks a copy gets the received file.
  std::vector<KeptDest> dests;
  qor_record::ids::Hash32 hash;
  std::uint64_t size = 0;

  bool operator==(const KeptWant&) const = default;
};

// What `rename_kept_album` did.
struct KeptRename {
  // Link rows moved to the new album.
  std::uint64_t handed = 0;
  // Copies removed because the new album had its own copy.
  std::uint64_t duplicates_removed = 0;
  // Old rows deleted because the new album already had one for the photo.
  std::uint64_t links_dropped = 0;
  // The new album's link rows afterwards.
  std::uint64_t links_now = 0;

  bool operator==(const KeptRename&) const = default;
};

// Whether a folder name from a wish may be written to under "Albums": not
// empty, not "." or "..", not beginning with ".qor", and without NUL, "/"
// or "\".
bool safe_folder(std::string_view folder);

}  // namespace qor_library::core::viewer
