#pragma once
// What deleting a photo here would do, file by file, worked out before
// anything is removed: which copies go, which stay, which are gone already
// and which changed on disk since the index saw them (a delete leaves such
// a photo alone).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "qor/files/error.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/index.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::core {

// Each list in the index's row order.
struct DeletePlan {
  std::vector<qor_library::index::FileRow> remove;
  std::vector<qor_library::index::FileRow> keep;
  std::vector<qor_library::index::FileRow> gone;
  std::vector<qor_library::index::FileRow> changed;

  bool operator==(const DeletePlan&) const = default;
};

// One photo's plan as the page shows it: the files on disk.
struct DeletePlanItem {
  qor_library::index::PhotoRow row;
  // Preview sizes whose file is a whole JPEG, ascending.
  std::vector<std::uint32_t> previews;
  std::vector<std::filesystem::path> remove;
  std::vector<std::filesystem::path> keep;
  std::vector<std::filesystem::path> changed;
  // True when `remove`, `keep` and `changed` are all empty.
  bool nothing_to_delete = false;

  bool operator==(const DeletePlanItem&) const = default;
};

// What deleting photos here did.
struct DeleteReport {
  std::vector<qor_record::ids::Hash32> deleted;
  std::vector<qor_record::ids::Hash32> needs_confirm;
  std::vector<qor_record::ids::Hash32> not_found;
  std::vector<qor_record::ids::Hash32> skipped_changed;
  std::uint64_t to_recycle_bin = 0;
  std::uint64_t deleted_for_good = 0;
  std::uint64_t deleted_by_system = 0;
  std::uint64_t already_gone = 0;
  // The request stopped before anything was deleted: no Trash, and
  // deleting for good was not allowed. The count is of the photos that had
  // files to delete.
  bool no_trash = false;
  std::uint64_t no_trash_count = 0;

  bool operator==(const DeleteReport&) const = default;
};

// A modification time this far or further from the index's means the file
// changed; closer counts as equal (coarse file systems round times).
inline constexpr std::int64_t kChangedAfterMs = 2001;

// Reads the photo's file rows and looks each present copy up on disk,
// following links; changes nothing. A copy that cannot be looked at is
// `changed`, not an error. When a copy lies in a person folder, loose
// copies elsewhere in the photo folder are kept.
Result<DeletePlan> delete_plan_of(qor_library::index::Index& index,
                                  const qor_library::index::PhotoRow& photo,
                                  const std::filesystem::path& library_folder);

// One log line with the lengths of the lists and the counts.
void log_delete_report(const DeleteReport& report);

}  // namespace qor_library::core
