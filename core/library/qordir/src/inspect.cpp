/*
 * Sorts a folder into one of five states by checks in a fixed order, where the first match wins:
 * the mirror marker, family.json, the caller's expectation, then the bare hidden folder.
 */
#include "qor/library/qordir/inspect.hpp"

#include "look_up.hpp"
#include "qor/library/qordir/paths.hpp"

namespace qor_library::qordir {

namespace fs = std::filesystem;
using detail::can_look_up;

namespace {

// A folder that cannot be listed counts as empty.
bool has_any_entry(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

Result<FolderState> inspect_folder(const fs::path& folder, const qor_record::ids::DeviceId& me,
                                   bool known) {
  const QorPaths paths(folder);
  // A Mirror drive may carry a family.json too; the drive comes first.
  if (can_look_up(paths.root / "mirror.json")) return FolderState{FolderState::MirrorDrive{}};

  auto family = read_json<FamilyJson>(paths.family_json);
  // A family.json that is damaged or has another version ends the check here, so it is never taken
  // for a deleted one.
  if (!family) return std::unexpected(family.error());
  if (*family) {
    if ((*family)->device == me.text())
      return FolderState{FolderState::ThisDevice{std::move(**family)}};
    return FolderState{FolderState::OtherDevice{std::move(**family)}};
  }
  // A remembered folder without family.json gets this answer even when it is empty or gone.
  if (known) return FolderState{FolderState::QorDeleted{}};
  const bool has_entries = has_any_entry(folder);
  if (can_look_up(paths.root)) return FolderState{FolderState::QorDeleted{}};
  return FolderState{FolderState::NotSetUp{has_entries}};
}

}  // namespace qor_library::qordir
