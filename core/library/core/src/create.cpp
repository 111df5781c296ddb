// Setting up the hidden folder of a new library, then the plain open. A
// set-up that fails part way removes what it made, so that the next try
// finds the folder as it was rather than a half-made library.

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/core/create.hpp"
#include "qor/library/volume/volume.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;

namespace {

std::error_code system_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Something is there whose facts can be read.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Nothing is there for sure; an unreadable place is not counted.
bool absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// What this set-up makes, recorded before it makes anything, and its
// removal. Only the hidden folder, an index file outside it and folders
// that did not exist are removed; photos are never touched.
class Undo {
 public:
  explicit Undo(const qor_library::qordir::QorPaths& paths) : paths_(paths) {
    note_missing_folders(paths.library);
    if (!paths.index.parent_path().empty()) note_missing_folders(paths.index.parent_path());
    index_outside_ = paths.index.parent_path() != paths.cache && absent(paths.index);
  }

  void run() const {
    std::error_code ec;
    fs::remove_all(paths_.root, ec);
    if (ec) {
      qor_applog::warn(kLog, "a half-made hidden folder could not be removed",
                       {qor_applog::text("error", ec.message())});
    }
    if (index_outside_) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(fs::path(paths_.index.native() + suffix), ec);
      }
    }
    // Deepest first; a folder that is not empty stays.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
  }

 private:
  void note_missing_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && absent(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
  }

  const qor_library::qordir::QorPaths& paths_;
  // Outermost first within each chain.
  std::vector<fs::path> made_;
  bool index_outside_ = false;
};

qor_library::qordir::Settings new_settings(
    std::optional<qor_library::qordir::RecoveryWordsMark> mark) {
  qor_library::qordir::Settings settings;
  settings.recovery_words = mark;
  return settings;
}

}  // namespace

Result<Opened> create_library(LibraryConfig config, const NewFamily& family,
                              const qor_library::owners::FolderInputs& inputs,
                              std::optional<qor_library::qordir::RecoveryWordsMark> mark,
                              const CreateSeams& seams) {
  const qor_library::qordir::QorPaths paths(config.photo_folder, config.index_folder);
  if (exists_at(paths.root))
    return std::unexpected(IndexError(IndexError::Unusable{"already_set_up"}));

  const Undo undo(paths);
  auto failed = [&](IndexError error) -> Result<Opened> {
    undo.run();
    return std::unexpected(std::move(error));
  };

  // The folder watcher passes over the set-up's own writes.
  qor_files::SafeFs sfs(qor_files::OwnChanges::make(config.clock));
  if (seams.write_step) sfs = sfs.with_step_hook(seams.write_step);
  if (auto made = sfs.create_dir_all(paths.library); !made) return failed(made.error());
  if (auto made = paths.ensure(sfs); !made) return failed(made.error());

  const std::uint64_t now_ms = config.clock->wall_ms();
  std::array<std::uint64_t, 2> instance{};
  for (auto& part : instance) {
    std::array<std::uint8_t, 8> bytes{};
    const std::error_code drawn = seams.random ? seams.random(bytes) : system_random(bytes);
    if (drawn) {
      return failed(
          IndexError(IndexError::Invalid{"no random numbers from the system: " + drawn.message()}));
    }
    std::memcpy(&part, bytes.data(), bytes.size());
  }

  qor_library::qordir::FamilyJson doc;
  doc.family = family.family;
  doc.genesis = family.genesis;
  doc.root_key = family.root_key;
  doc.family_name = family.family_name;
  doc.device = config.device.text();
  doc.role = family.role;
  doc.folder_instance = fmt::format("{:016x}{:016x}", instance[0], instance[1]);
  doc.created_ms = now_ms;
  doc.key_ref = family.key_ref;
  doc.fs = family.fs ? *family.fs : qor_library::volume::volume_of(paths.library).file_system;
  doc.album_folders = "none";
  doc.app_version = config.engine_version;
  doc.written_ms = now_ms;
  if (auto written = sfs.write_json(paths.family_json, doc); !written)
    return failed(written.error());
  if (auto written = sfs.write_json(paths.settings_json, new_settings(mark)); !written) {
    return failed(written.error());
  }

  auto opened = Library::open_holding(std::move(config), inputs, false, -1);
  if (!opened) return failed(opened.error());
  return opened;
}

Result<Opened> Library::create(LibraryConfig config, const NewFamily& family,
                               const qor_library::owners::FolderInputs& inputs) {
  return create_with_recovery_mark(std::move(config), family, inputs, std::nullopt);
}

Result<Opened> Library::create_with_recovery_mark(
    LibraryConfig config, const NewFamily& family, const qor_library::owners::FolderInputs& inputs,
    std::optional<qor_library::qordir::RecoveryWordsMark> mark) {
  return create_library(std::move(config), family, inputs, mark, {});
}

}  // namespace qor_library::core
