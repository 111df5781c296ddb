#pragma once
// The second step of a scan: the listed files set against the index's file
// rows, sorted into unchanged, changed, new and gone. Size and time alone
// decide; no file is opened here, so an unchanged file costs one lookup.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qor/files/error.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/scan/listing.hpp"

namespace qor_library::scan {

struct Prepared {
  // Rows whose file is unchanged.
  std::vector<std::int64_t> same;
  // A row and the file now at its path, to be read again.
  std::vector<std::pair<qor_library::index::FileRow, DiskFile>> changed;
  // Files with no row at their path.
  std::vector<DiskFile> new_files;
  // Present or content-changed rows whose file was not found; rows already
  // gone or missing are not given again.
  std::vector<qor_library::index::FileRow> gone;
  // The listing's scope; none for the whole folder.
  std::optional<std::vector<std::string>> scope;
  // How many files the listing held.
  std::uint64_t listed = 0;

  std::unordered_set<std::string> new_paths() const;
};

// Run while holding the index's writer lock (`Library::with_index`), so
// that no row changes between this and the apply. The library owns the
// scan operation that calls this, so it hands in its writer rather than
// itself. Leftovers are dropped. Fails only when the index cannot give its
// rows.
std::expected<Prepared, qor_files::error::IndexError> compare(qor_library::index::Index& index,
                                                              Listing listing);

}  // namespace qor_library::scan
