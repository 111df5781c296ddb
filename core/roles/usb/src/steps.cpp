/*
 * Carries out the single steps of a pass on the drive: moving a file, putting one into the trash,
 * and copying log files. The move and trash steps first check that the index still holds the
 * planned hash at the path, then change the drive, and only then the index in memory; saving it is
 * left to the caller.
 */
#include <sys/stat.h>

#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common.hpp"
#include "qor/files/file_stat.hpp"
#include "qor/roles/usb/drive_fs.hpp"
#include "qor/roles/usb/mirror.hpp"

namespace qor_roles::usb {

namespace fs = std::filesystem;

namespace {

// Log files are read whole; none is near this.
constexpr std::size_t kLogLimit = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

std::expected<void, MirrorError> UsbMirror::apply_move(DriveIndex& index, const MoveOp& op) const {
  const auto at_from = index.get(op.from);
  // A plan entry that no longer matches the index counts as success with nothing done.
  if (!at_from || at_from->hash != op.hash) return {};
  if (!trash::is_safe_rel(op.from) || !trash::is_safe_rel(op.to))
    return std::unexpected(MirrorError::invalid("drive path"));
  // The old file must leave first, because the rename below refuses a target that exists. Its
  // index entry goes at once, so the index stays right even if the rename then fails.
  if (op.replaced) {
    const auto there = index.get(op.replaced->path);
    if (there && there->hash == op.replaced->hash) {
      if (auto r =
              trash::DriveTrash(layout_, *env_).move_in(op.replaced->path, op.replaced->hash, true);
          !r)
        return std::unexpected(r.error());
      index.remove(op.replaced->path);
    }
  }
  // For "2024/May/a.jpg" the folder "2024/May" is made first, since a rename creates no folders.
  const auto [folder_part, name] = split_rel(op.to);
  if (auto r = trash::make_folder_beneath(env_->fs, layout_.root, folder_part); !r)
    return std::unexpected(MirrorError(r.error()));
  const fs::path target = trash::join_rel(layout_.root, folder_part) / std::string(name);
  if (!trash::regular_beneath(layout_.root, op.from))
    return std::unexpected(MirrorError::not_found("the file to move"));
  if (auto r = env_->fs.rename_no_replace(trash::join_rel(layout_.root, op.from), target); !r)
    return std::unexpected(MirrorError(r.error()));
  index.remove(op.from);
  // Size and time are read from the file at its new place. If that fails, the new path gets no
  // entry rather than a guessed one.
  if (auto st = trash::regular_beneath(layout_.root, op.to)) {
    const auto file = qor_files::FileStat::of(*st);
    index.insert(op.to, DriveFile{op.hash, file.len, file.modified_ms});
  }
  trash::remove_empty_parents(env_->fs, layout_.root, op.from);
  return {};
}

std::expected<void, MirrorError> UsbMirror::apply_trash(DriveIndex& index,
                                                        const TrashOp& op) const {
  const auto there = index.get(op.path);
  if (!there || there->hash != op.hash) return {};
  // On failure the index entry stays, as the file is not known to have left its place.
  if (auto r = trash::DriveTrash(layout_, *env_).move_in(op.path, op.hash, op.changed); !r)
    return r;
  index.remove(op.path);
  return {};
}

std::expected<void, MirrorError> UsbMirror::sync_logs(const fs::path& source) const {
  // (library folder, drive folder below the Mirror root)
  std::vector<std::pair<fs::path, std::string>> todo{{source, ".qor/log"}};
  // A stack of folders takes the place of recursion, so depth is no concern. Folders and files
  // that cannot be read are passed over, but a failed write to the drive ends the sync with an
  // error.
  while (!todo.empty()) {
    auto [folder, drive_rel] = std::move(todo.back());
    todo.pop_back();
    auto dir = drive_fs::open_folder(folder);
    if (!dir) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!trash::is_safe_rel(name)) continue;
      const std::string rel = joined(drive_rel, name);
      std::error_code type_ec;
      // Looks at the entry itself, so a link is neither a folder nor a file here and cannot lead
      // the walk in circles.
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        todo.emplace_back(it->path(), rel);
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      // Opened without following a link or blocking on what is no file.
      auto in = drive_fs::open_regular_beneath(dir->get(), name);
      if (!in) continue;
      struct stat st {};
      if (::fstat(in->get(), &st) != 0) continue;
      // Size alone decides, which suits logs that only grow: 500 bytes here and 500 on the drive
      // is skipped, 600 here is copied whole again. A longer copy on the drive is kept.
      if (auto there = trash::regular_beneath(layout_.root, rel);
          there && there->st_size >= st.st_size)
        continue;
      auto bytes = drive_fs::read_all(in->get(), kLogLimit);
      if (!bytes) continue;
      // Made only once there is a file to write, so empty log folders do not appear on the drive.
      if (auto r = trash::make_folder_beneath(env_->fs, layout_.root, drive_rel); !r)
        return std::unexpected(MirrorError(r.error()));
      if (auto r = env_->fs.write_replace(trash::join_rel(layout_.root, rel), *bytes); !r)
        return std::unexpected(MirrorError(r.error()));
    }
  }
  return {};
}

}  // namespace qor_roles::usb
