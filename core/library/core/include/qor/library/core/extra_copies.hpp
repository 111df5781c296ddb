#pragma once
// Extra copies of a photo: present copies the library can do without
// because another copy is kept. Every copy in a person's folder is kept;
// with none there, the copy recorded first is. Copies under "Albums" are
// never counted, kept or deleted here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "qor/library/core/library.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/owners/effective.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::core::extra_copies {

enum class KeepBasis : std::uint8_t { person_folder, first_seen };
enum class Skip : std::uint8_t { nothing_to_delete, changed, keep_missing };

// The plan for one photo.
struct ExtraPlan {
  std::vector<qor_library::index::FileRow> will_delete;
  std::vector<qor_library::index::FileRow> stays;
  // Extra copies whose file is no longer as the index recorded it.
  std::vector<qor_library::index::FileRow> changed;
  KeepBasis keep_basis = KeepBasis::first_seen;
  // None: the plan may be carried out.
  std::optional<Skip> skip;
};

// What the lookup shows for one photo: paths on disk.
struct ExtraCopyItem {
  qor_library::index::PhotoRow photo;
  std::vector<std::uint32_t> previews;
  std::vector<std::filesystem::path> will_delete;
  std::vector<std::filesystem::path> stays;
  std::vector<std::filesystem::path> changed;
  KeepBasis keep_basis = KeepBasis::first_seen;
  std::optional<Skip> skip;
};

struct ExtraSummary {
  std::vector<qor_record::ids::Hash32> nothing_to_delete;
  // No photo of the library, or a photo deleted here.
  std::vector<qor_record::ids::Hash32> not_a_photo;
  std::uint64_t total_extra_files = 0;
  std::uint64_t total_extra_bytes = 0;
  std::uint64_t usable_photos = 0;
  std::uint64_t skipped_photos = 0;

  bool operator==(const ExtraSummary&) const = default;
};

struct ExtraDeleteReport {
  std::vector<qor_record::ids::Hash32> skipped_changed;
  std::vector<qor_record::ids::Hash32> skipped_unreadable;
  std::vector<qor_record::ids::Hash32> skipped_keep;
  std::vector<qor_record::ids::Hash32> nothing_to_delete;
  std::vector<qor_record::ids::Hash32> not_found;
  std::uint64_t no_trash_count = 0;
  std::uint64_t deleted_files = 0;
  std::uint64_t photos = 0;
  std::uint64_t bytes = 0;
  std::uint64_t to_recycle_bin = 0;
  // Always 0 here: the freedesktop Trash never deletes in our place.
  std::uint64_t deleted_by_system = 0;
  std::uint64_t deleted_for_good = 0;
  // No Trash and deleting for good not allowed: nothing was deleted.
  bool no_trash = false;

  bool operator==(const ExtraDeleteReport&) const = default;
};

// A photo and its candidate rows: present, in a person folder or
// elsewhere, by id.
struct PhotoWithRows {
  qor_library::index::PhotoRow photo;
  std::vector<qor_library::index::FileRow> rows;
};

// None for an unknown photo and for a photo deleted here.
Result<std::optional<PhotoWithRows>> photo_with_rows(qor_library::index::Index& ix,
                                                     const qor_record::ids::Hash32& hash);

ExtraPlan plan_from_rows(std::vector<qor_library::index::FileRow> rows,
                         const std::filesystem::path& root,
                         const qor_library::owners::EffectiveFolders& folders);

// Later repeats removed, order kept.
std::vector<qor_record::ids::Hash32> without_repeats(
    std::span<const qor_record::ids::Hash32> hashes);

enum class OnDisk : std::uint8_t { as_recorded, missing, otherwise };
// Size as recorded and time within 2,000 ms (inclusive) of the row's.
OnDisk on_disk(const std::filesystem::path& root, const qor_library::index::FileRow& row);

enum class Reread : std::uint8_t { intact, gone_or_changed, unreadable };
// The whole file hashed, unchanged while it was read.
Reread reread(const std::filesystem::path& root, const qor_library::index::FileRow& row,
              const qor_record::ids::Hash32& hash);

// Paths the person was shown as staying, per photo.
using ExpectKeep = std::map<qor_record::ids::Hash32, std::vector<std::filesystem::path>>;

}  // namespace qor_library::core::extra_copies
