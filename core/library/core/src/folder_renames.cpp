// Device folders follow their owners' names on disk. Every folder first
// moves aside to a temporary name and only then to its new one, so that
// folders can swap names or follow each other in a chain; the index rows
// move in one transaction afterwards. A folder that cannot move keeps its
// name, and its rename waits in folder-renames.json for a later attempt.
//
// The waiting list is also written while the folders move, so that it
// always names where each device's folder is: a process that ends between
// the steps leaves folders under temporary names, and the next application
// knows from the list which device each belongs to and puts it back (or on)
// before anything else moves.

#include "qor/library/core/folder_renames.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/names/names.hpp"

namespace qor_library::core {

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
  kAbsent = 0,  // the old folder is not on disk; nothing moved
  kAside = 1,   // at its temporary name
  kDone = 2,    // at its new name
  kFailed = 3,  // at (or back at) its old name; the rename waits
};

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string joined(std::string_view parent, std::string_view name) {
  return fmt::format("{}/{}", parent, name);
}

// The moves of one application and the step each has reached.
class FolderMover {
 public:
  FolderMover(const fs::path& root, qor_files::SafeFs sfs,
              const std::vector<qor_library::owners::DeviceFolderMove>& moves, bool may_move)
      : root_(root),
        sfs_(std::move(sfs)),
        moves_(moves),
        steps_(moves.size(), may_move ? Step::kAbsent : Step::kFailed) {}

  bool failed(std::size_t i) const { return steps_[i] == Step::kFailed; }

  // The moves not made yet, each device still under its old name: what
  // the waiting list says while the folders move.
  std::vector<std::size_t> not_done() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < moves_.size(); ++i) {
      if (steps_[i] != Step::kDone) out.push_back(i);
    }
    return out;
  }

  // Every folder aside before any takes its new name, so that folders can
  // swap names or follow each other.
  void aside_all() {
    for (std::size_t i = 0; i < moves_.size(); ++i) {
      if (!is_folder(at(i, moves_[i].from))) continue;
      auto moved = sfs_.rename_no_replace(at(i, moves_[i].from), at(i, aside(i)));
      steps_[i] = moved ? Step::kAside : Step::kFailed;
      if (!moved) {
        qor_applog::warn(kLog, "a device folder could not be moved aside; its rename waits",
                         {text("error", moved.error().message())});
      }
    }
  }

  // `made` runs after each folder that took its new name.
  void to_new_names(const std::function<void()>& made) {
    for (std::size_t i = 0; i < moves_.size(); ++i) {
      if (steps_[i] != Step::kAside) continue;
      auto moved = sfs_.rename_no_replace(at(i, aside(i)), at(i, moves_[i].to));
      if (moved) {
        steps_[i] = Step::kDone;
        made();
        continue;
      }
      qor_applog::warn(kLog, "a device folder could not take its new name; its rename waits",
                       {text("error", moved.error().message())});
      // A folder that cannot go back either stays under its temporary
      // name; the next application puts it back.
      (void)sfs_.rename_no_replace(at(i, aside(i)), at(i, moves_[i].from));
      steps_[i] = Step::kFailed;
    }
  }

  // A move whose old folder is absent must not take a name that a folder
  // which could not move still holds (compared as names are compared on
  // disk): repeated until nothing changes, since each such move keeps its
  // old name in turn.
  void fail_blocked_targets() {
    for (bool changed = true; changed;) {
      changed = false;
      std::set<std::pair<qor_library::owners::PersonId, std::string>> held;
      for (std::size_t i = 0; i < moves_.size(); ++i) {
        if (steps_[i] == Step::kFailed)
          held.emplace(moves_[i].person, qor_library::names::name_key(moves_[i].from));
      }
      for (std::size_t i = 0; i < moves_.size(); ++i) {
        if (steps_[i] != Step::kAbsent) continue;
        if (held.contains({moves_[i].person, qor_library::names::name_key(moves_[i].to)})) {
          steps_[i] = Step::kFailed;
          changed = true;
        }
      }
    }
  }

  std::vector<std::size_t> done() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < moves_.size(); ++i) {
      if (steps_[i] == Step::kDone) out.push_back(i);
    }
    return out;
  }

  // The rows follow in the same two steps, in one transaction.
  Result<void> move_rows(qor_library::index::Index& ix,
                         const std::vector<std::size_t>& done) const {
    return ix.with_tx([&](qor_library::index::Index& tx) -> Result<void> {
      for (std::size_t i : done) {
        const auto& m = moves_[i];
        if (auto r =
                tx.move_folder(joined(m.person_folder, m.from), joined(m.person_folder, aside(i)));
            !r) {
          return std::unexpected(r.error());
        }
      }
      for (std::size_t i : done) {
        const auto& m = moves_[i];
        if (auto r =
                tx.move_folder(joined(m.person_folder, aside(i)), joined(m.person_folder, m.to));
            !r) {
          return std::unexpected(r.error());
        }
      }
      return {};
    });
  }

  // Puts the done folders back under their old names, in two steps again.
  // Gives how many went back (their renames wait) and how many stayed
  // under their new names, where the next scan finds their files.
  std::pair<std::uint64_t, std::uint64_t> move_back(const std::vector<std::size_t>& done) {
    std::vector<std::size_t> aside_again;
    std::uint64_t back = 0;
    std::uint64_t stayed = 0;
    for (std::size_t i : done) {
      if (sfs_.rename_no_replace(at(i, moves_[i].to), at(i, aside(i)))) {
        aside_again.push_back(i);
      } else {
        ++stayed;
      }
    }
    for (std::size_t i : aside_again) {
      if (sfs_.rename_no_replace(at(i, aside(i)), at(i, moves_[i].from))) {
        steps_[i] = Step::kFailed;
        ++back;
      } else if (sfs_.rename_no_replace(at(i, aside(i)), at(i, moves_[i].to))) {
        ++stayed;
      } else {
        // Its files stay whole under the temporary name, and its device
        // keeps the old name until the rename is made.
        steps_[i] = Step::kFailed;
        ++stayed;
      }
    }
    return {back, stayed};
  }

 private:
  fs::path at(std::size_t i, std::string_view name) const {
    return root_ / moves_[i].person_folder / name;
  }
  std::string aside(std::size_t i) const { return rename_temporary_name(moves_[i].from, i); }

  const fs::path& root_;
  qor_files::SafeFs sfs_;
  const std::vector<qor_library::owners::DeviceFolderMove>& moves_;
  std::vector<Step> steps_;
};

// The old name in a rename's temporary name: "Pixel" of "Pixel.qor-rename-2".
std::optional<std::string_view> cut_rename_base(std::string_view name) {
  constexpr std::string_view kMark = ".qor-rename-";
  const auto mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const auto number = name.substr(mark + kMark.size());
  if (number.empty()) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return name.substr(0, mark);
}

// A name that cannot be looked at counts as taken.
bool is_taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool names_are_safe(const qor_library::owners::DeviceFolderMove& m) {
  return is_one_folder_name(m.person_folder) && is_one_folder_name(m.from) &&
         is_one_folder_name(m.to);
}

}  // namespace

namespace {

// Writes the list when its text differs from the one last written; an
// empty list removes the file. A failure is tried again next time.
void write_waiting_renames(Inner& inner, std::span<const WaitingRename> waiting) {
  auto content = waiting_renames_text(waiting);
  std::lock_guard lock(inner.renames_written_mu);
  inner.waiting_renames.assign(waiting.begin(), waiting.end());
  if (!content) {
    qor_applog::warn(kLog, "the waiting folder renames could not be recorded",
                     {text("error", "a folder name is not valid text")});
    return;
  }
  if (inner.renames_written == content) return;
  const qor_files::SafeFs sfs(inner.own_changes);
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

void Library::repair_cut_renames(const qor_library::owners::EffectiveFolders& fresh) const {
  auto now = this->folders();
  std::vector<WaitingRename> waiting;
  {
    std::lock_guard lock(inner_->renames_written_mu);
    waiting = inner_->waiting_renames;
  }
  if (waiting.empty()) return;
  const qor_files::SafeFs sfs(inner_->own_changes);
  bool changed = false;
  for (const auto& [person, person_folder] : now.persons()) {
    if (!is_one_folder_name(person_folder)) continue;
    const fs::path parent = folder() / person_folder;
    std::error_code ec;
    std::vector<std::string> cut;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      auto name = it->path().filename().string();
      if (cut_rename_base(name)) cut.push_back(std::move(name));
    }
    std::sort(cut.begin(), cut.end());
    for (const auto& name : cut) {
      const std::string base_key = qor_library::names::name_key(*cut_rename_base(name));
      // The folder's device is the one whose rename waits under that old
      // name: the list was written before the folder moved aside.
      const auto waits = std::find_if(waiting.begin(), waiting.end(), [&](const WaitingRename& w) {
        const auto at = now.device_folder(w.person, w.owner);
        return w.person == person && qor_library::names::name_key(w.from) == base_key && at &&
               qor_library::names::name_key(*at) == base_key;
      });
      if (waits == waiting.end()) {
        qor_applog::warn(kLog,
                         "a folder left by a cut rename belongs to no waiting rename; it stays");
        continue;
      }
      const qor_library::owners::FolderOwner owner = waits->owner;
      const std::string kept_name = *now.device_folder(person, owner);
      // Back under the old name, where the index rows still point (rows a
      // scan made meanwhile under the temporary name follow at the next
      // scan, as moved files always do). When another device's folder holds
      // that name, it took it before the cut (it goes by that name now), so
      // this one goes on to its new name.
      std::string target = kept_name;
      if (is_taken(parent / target)) {
        const bool taken_by_another =
            std::any_of(now.devices().begin(), now.devices().end(), [&](const auto& device) {
              return device.first.first == person && device.first.second != owner &&
                     qor_library::names::name_key(device.second) == base_key;
            });
        const auto computed = fresh.device_folder(person, owner);
        if (!taken_by_another || !computed || !is_one_folder_name(*computed) ||
            is_taken(parent / *computed)) {
          qor_applog::warn(kLog, "a folder left by a cut rename could not take its name; it stays",
                           {text("error", "the name is taken")});
          continue;
        }
        target = *computed;
      }
      if (auto r = sfs.rename_no_replace(parent / name, parent / target); !r) {
        qor_applog::warn(kLog, "a folder left by a cut rename could not take its name; it stays",
                         {text("error", r.error().message())});
        continue;
      }
      qor_applog::info(kLog, target == kept_name
                                 ? "a device folder left by a cut rename took its old name again"
                                 : "a device folder left by a cut rename took its new name");
      if (target != kept_name) {
        now.keep_device_folder(person, owner, target);
        changed = true;
      }
    }
  }
  if (changed) {
    std::unique_lock lock(inner_->folders_mu);
    inner_->folders = now;
  }
}

bool Library::set_folders(const qor_library::owners::FolderInputs& inputs) const {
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

qor_library::owners::EffectiveFolders Library::folders() const {
  std::shared_lock lock(inner_->folders_mu);
  return inner_->folders;
}

std::unique_lock<std::mutex> Library::lock_maintenance() const {
  return std::unique_lock(inner_->maintenance_lock);
}

bool Library::apply_folders(bool may_move, const FolderSeams& seams) const {
  std::lock_guard serial(inner_->apply_folders_mu);
  qor_library::owners::FolderInputs inputs;
  {
    std::shared_lock lock(inner_->inputs_mu);
    inputs = inner_->inputs;
  }
  auto fresh = qor_library::owners::EffectiveFolders::compute(inputs);
  if (may_move) repair_cut_renames(fresh);
  std::vector<qor_library::owners::DeviceFolderMove> moves;
  for (auto& m : qor_library::owners::EffectiveFolders::device_moves(this->folders(), fresh)) {
    if (names_are_safe(m)) {
      moves.push_back(std::move(m));
    } else {
      qor_applog::warn(kLog, "a device folder move was ignored",
                       {text("kind", "path_in_folder_name")});
    }
  }
  FolderMover mover(folder(), qor_files::SafeFs(inner_->own_changes), moves, may_move);
  const auto record_not_done = [&] {
    std::vector<WaitingRename> waiting;
    for (std::size_t i : mover.not_done())
      waiting.push_back(WaitingRename{moves[i].from, moves[i].owner, moves[i].person});
    write_waiting_renames(*inner_, waiting);
  };
  if (may_move && !moves.empty()) {
    // Each device under its old name until its folder has the new one.
    record_not_done();
    mover.aside_all();
    if (seams.between_steps) seams.between_steps();
    mover.to_new_names([&] {
      record_not_done();
      if (seams.after_new_name) seams.after_new_name();
    });
    mover.fail_blocked_targets();
    if (const auto done = mover.done(); !done.empty()) {
      auto moved_rows =
          with_index([&](qor_library::index::Index& ix) { return mover.move_rows(ix, done); });
      if (!moved_rows) {
        // The rows still name the old folders, so the folders go back to
        // them and their renames wait like any other.
        const auto [back, stayed] = mover.move_back(done);
        qor_applog::warn(
            kLog,
            stayed == 0
                ? "the index could not follow the device folder renames; the folders were "
                  "moved back and their renames wait"
                : "the index could not follow the device folder renames; some folders could "
                  "not be moved back and stay until the next scan",
            {text("error", moved_rows.error().message()), num("moved_back", back),
             num("not_moved_back", stayed)});
        mover.fail_blocked_targets();
      }
    }
  }

  std::vector<WaitingRename> waiting;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (!mover.failed(i)) continue;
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

}  // namespace qor_library::core
