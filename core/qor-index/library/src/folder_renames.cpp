// Device folders follow their owners' names on disk. Every folder first
// moves aside to a temporary name and only then to its new one, so that
// folders can swap names or follow each other in a chain; the index rows
// move in one transaction afterwards. A folder that cannot move keeps its
// name, and its rename waits in folder-renames.json for a later attempt.

#include "qor/index/library/folder_renames.hpp"

#include <cstdint>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/index/names.hpp"

namespace qor_index::library {

namespace fs = std::filesystem;
using qor_applog::num;
using qor_applog::text;

std::string rename_temporary_name(std::string_view from, std::size_t number) {
  return fmt::format("{}.qor-rename-{}", from, number);
}

std::optional<std::string> waiting_renames_text(std::span<const WaitingRename> waiting) {
  if (waiting.empty()) return std::string();
  auto list = nlohmann::ordered_json::array();
  for (const auto& w : waiting) {
    nlohmann::ordered_json item;
    item["from"] = w.from;
    item["owner"] = w.owner.text();
    item["person"] = w.person.text();
    list.push_back(std::move(item));
  }
  try {
    return list.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

namespace {

// Where each move stands.
enum class Step : std::uint8_t {
  kAbsent = 0,   // the old folder is not on disk; nothing moved
  kAside = 1,    // at its temporary name
  kDone = 2,     // at its new name
  kFailed = 3,   // at (or back at) its old name; the rename waits
};

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string joined(std::string_view parent, std::string_view name) { return fmt::format("{}/{}", parent, name); }

// A move whose old folder is absent must not take a name that a folder
// which could not move still holds (compared as names are compared on
// disk): repeated until nothing changes, since each such move keeps its
// old name in turn.
void fail_blocked_targets(const std::vector<folders::DeviceFolderMove>& moves, std::vector<Step>& steps) {
  for (bool changed = true; changed;) {
    changed = false;
    std::set<std::pair<folders::PersonId, std::string>> held;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (steps[i] == Step::kFailed) held.emplace(moves[i].person, names::name_key(moves[i].from));
    }
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (steps[i] != Step::kAbsent) continue;
      if (held.contains({moves[i].person, names::name_key(moves[i].to)})) {
        steps[i] = Step::kFailed;
        changed = true;
      }
    }
  }
}

bool names_are_safe(const folders::DeviceFolderMove& m) {
  return is_one_folder_name(m.person_folder) && is_one_folder_name(m.from) && is_one_folder_name(m.to);
}

}  // namespace

namespace {

// Writes the list when its text differs from the one last written; an
// empty list removes the file. A failure is tried again next time.
void write_waiting_renames(Inner& inner, std::span<const WaitingRename> waiting) {
  auto content = waiting_renames_text(waiting);
  std::lock_guard lock(inner.renames_written_mu);
  if (!content) {
    qor_applog::warn(kLog, "the waiting folder renames could not be recorded",
                     {text("error", "a folder name is not valid text")});
    return;
  }
  if (inner.renames_written == content) return;
  const fsx::SafeFs sfs(inner.own_changes);
  const fs::path& file = inner.paths.folder_renames;
  Result<void> written;
  if (content->empty()) {
    written = sfs.remove_file(file);
  } else if (auto r = sfs.write_via_tmp(file, *content, true); !r) {
    written = std::unexpected(r.error());
  }
  if (!written) {
    qor_applog::warn(kLog, "the waiting folder renames could not be recorded",
                     {text("error", written.error().message())});
    return;
  }
  inner.renames_written = std::move(content);
}

}  // namespace

bool Library::set_folders(const folders::FolderInputs& inputs) const {
  {
    std::unique_lock lock(inner_->inputs_mu);
    inner_->inputs = inputs;
  }
  std::unique_lock maintenance(inner_->maintenance_lock, std::try_to_lock);
  return apply_folders(maintenance.owns_lock());
}

void Library::retry_folder_renames() const {
  auto maintenance = lock_maintenance();
  apply_folders(true);
}

folders::EffectiveFolders Library::folders() const {
  std::shared_lock lock(inner_->folders_mu);
  return inner_->folders;
}

std::unique_lock<std::mutex> Library::lock_maintenance() const {
  return std::unique_lock(inner_->maintenance_lock);
}

bool Library::apply_folders(bool may_move, const FolderSeams& seams) const {
  std::lock_guard serial(inner_->apply_folders_mu);
  folders::FolderInputs inputs;
  {
    std::shared_lock lock(inner_->inputs_mu);
    inputs = inner_->inputs;
  }
  auto fresh = folders::EffectiveFolders::compute(inputs);
  const auto old = this->folders();
  std::vector<folders::DeviceFolderMove> moves;
  for (auto& m : folders::EffectiveFolders::device_moves(old, fresh)) {
    if (names_are_safe(m)) {
      moves.push_back(std::move(m));
    } else {
      qor_applog::warn(kLog, "a device folder move was ignored", {text("kind", "path_in_folder_name")});
    }
  }
  std::vector<Step> steps(moves.size(), may_move ? Step::kAbsent : Step::kFailed);
  const fs::path& root = folder();
  const fsx::SafeFs sfs(inner_->own_changes);
  const auto at = [&](std::size_t i, std::string_view name) { return root / moves[i].person_folder / name; };
  const auto aside = [&](std::size_t i) { return rename_temporary_name(moves[i].from, i); };

  if (may_move && !moves.empty()) {
    // First step: every folder aside before any takes its new name.
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (!is_folder(at(i, moves[i].from))) continue;
      auto moved = sfs.rename_no_replace(at(i, moves[i].from), at(i, aside(i)));
      steps[i] = moved ? Step::kAside : Step::kFailed;
      if (!moved) {
        qor_applog::warn(kLog, "a device folder could not be moved aside; its rename waits",
                         {text("error", moved.error().message())});
      }
    }
    if (seams.between_steps) seams.between_steps();
    // Second step.
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (steps[i] != Step::kAside) continue;
      if (auto moved = sfs.rename_no_replace(at(i, aside(i)), at(i, moves[i].to))) {
        steps[i] = Step::kDone;
        continue;
      } else {
        qor_applog::warn(kLog, "a device folder could not take its new name; its rename waits",
                         {text("error", moved.error().message())});
      }
      (void)sfs.rename_no_replace(at(i, aside(i)), at(i, moves[i].from));
      steps[i] = Step::kFailed;
    }
    fail_blocked_targets(moves, steps);

    // The index rows follow in the same two steps, all or none.
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (steps[i] == Step::kDone) done.push_back(i);
    }
    if (!done.empty()) {
      auto moved_rows = with_index([&](index::Index& ix) {
        return ix.with_tx([&](index::Index& tx) -> Result<void> {
          for (std::size_t i : done) {
            const auto& m = moves[i];
            if (auto r = tx.move_folder(joined(m.person_folder, m.from), joined(m.person_folder, aside(i))); !r) {
              return std::unexpected(r.error());
            }
          }
          for (std::size_t i : done) {
            const auto& m = moves[i];
            if (auto r = tx.move_folder(joined(m.person_folder, aside(i)), joined(m.person_folder, m.to)); !r) {
              return std::unexpected(r.error());
            }
          }
          return {};
        });
      });
      if (!moved_rows) {
        // The rows still name the old folders: the folders go back to
        // them, in two steps again since they may have swapped names, and
        // their renames wait like any other.
        std::vector<std::size_t> back;
        std::uint64_t stayed = 0;
        for (std::size_t i : done) {
          if (sfs.rename_no_replace(at(i, moves[i].to), at(i, aside(i)))) {
            back.push_back(i);
          } else {
            ++stayed;
          }
        }
        for (std::size_t i : back) {
          if (sfs.rename_no_replace(at(i, aside(i)), at(i, moves[i].from))) {
            steps[i] = Step::kFailed;
          } else if (sfs.rename_no_replace(at(i, aside(i)), at(i, moves[i].to))) {
            ++stayed;
          } else {
            // Its files stay whole under the temporary name, where the
            // scan finds them.
            steps[i] = Step::kFailed;
            ++stayed;
          }
        }
        qor_applog::warn(kLog,
                         stayed == 0 ? "the index could not follow the device folder renames; the folders were "
                                       "moved back and their renames wait"
                                     : "the index could not follow the device folder renames; some folders could "
                                       "not be moved back and stay until the next scan",
                         {text("error", moved_rows.error().message()), num("moved_back", back.size()),
                          num("not_moved_back", stayed)});
        fail_blocked_targets(moves, steps);
      }
    }
  }

  std::vector<WaitingRename> waiting;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (steps[i] != Step::kFailed) continue;
    fresh.keep_device_folder(moves[i].person, moves[i].owner, moves[i].from);
    waiting.push_back(WaitingRename{moves[i].from, moves[i].owner, moves[i].person});
  }
  const bool all_done = waiting.empty();
  {
    std::unique_lock lock(inner_->folders_mu);
    inner_->folders = std::move(fresh);
  }
  inner_->rename_waiting.store(!all_done);
  write_waiting_renames(*inner_, waiting);
  return all_done;
}


}  // namespace qor_index::library
