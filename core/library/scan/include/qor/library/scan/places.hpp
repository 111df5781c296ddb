#pragma once
// Where a relative path lies in the photo folder, by the folder owners:
// its area, whether it is a phone's own dated place, whose folders it is
// in, and where an index row's file lies on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "qor/library/index/file_rows.hpp"
#include "qor/library/owners/effective.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::scan {

// The root joined with the row's `disk_name` when it has one, else with
// its `rel_path`.
std::filesystem::path disk_path(const std::filesystem::path& root,
                                const qor_library::index::FileRow& row);

// 6 at the top, 2 below a top folder named "Albums" by name key, 1 below a
// person's folder, 6 elsewhere.
std::uint8_t area_of(std::string_view rel_path,
                     const qor_library::owners::EffectiveFolders& folders);

// False exactly for person/phone/yyyy/mm/file, where the person and the
// phone's folder are known and yyyy and mm are ASCII digits.
bool place_of(std::string_view rel_path, const qor_library::owners::EffectiveFolders& folders);

// The person whose top folder the path is in, and, when the path lies at
// least two folders deep, the phone whose folder inside it holds it.
std::pair<std::optional<qor_record::ids::PersonId>, std::optional<qor_record::ids::DeviceId>>
people_by_folders(std::string_view rel_path, const qor_library::owners::EffectiveFolders& folders);

}  // namespace qor_library::scan
