/*
 * Compares the library's items with the Photo home's list, turns the differences into moves and
 * replacements, and carries these out both on disk and in the library's index. Planning changes
 * nothing, and the applying methods do not ask the mass-change guard: the caller checks the plan
 * with it first and reports afterwards how much was applied. Methods that change files hold one
 * lock shared by all copies of the object. Trashing a replaced file keeps its index row in memory,
 * so that an undo can hand the row back; without that row the undo rescans the folder.
 */
#include "qor/roles/computer_plan/changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "qor/library/names/names.hpp"
#include "qor/roles/usb/drive_index.hpp"
#include "qor/roles/usb/plan.hpp"

namespace qor_roles::computer_plan::changes {

namespace fs = std::filesystem;
namespace trash = qor_roles::usb::trash;
using qor_library::index::FileRow;

namespace {

// "Mum/2020/a.jpg" gives "Mum/2020", and "a.jpg" gives an empty view. The result points into `rel`
// and must not outlive it.
std::string_view folder_part(std::string_view rel) {
  const auto cut = rel.rfind('/');
  return cut == std::string_view::npos ? std::string_view{} : rel.substr(0, cut);
}

// Uses lstat, so a link counts as something even when its target is gone. Only ENOENT means free:
// after any other error, such as a folder that may not be searched, the path counts as taken.
bool nothing_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// ---- the plan ----

std::vector<Hash32> ChangePlan::old_hashes() const {
  std::vector<Hash32> out;
  std::unordered_set<Hash32> seen;
  for (const auto& r : replaces) {
    if (seen.insert(r.old_hash).second) out.push_back(r.old_hash);
  }
  return out;
}

void ChangePlan::drop_held(const std::unordered_set<Hash32>& held) {
  // Moves and `total` stay as they are, so a guard check made afterwards gets a smaller batch
  // against the same total.
  std::erase_if(replaces, [&](const ReplacePlan& r) { return held.contains(r.old_hash); });
}

std::vector<std::string> ChangePlan::examples(std::size_t n) const {
  std::vector<std::string> out;
  out.reserve(moves.size() + replaces.size());
  for (const auto& m : moves) out.push_back(m.to);
  for (const auto& r : replaces) out.push_back(r.path);
  // Sorted before it is cut, so the choice does not depend on plan order: move targets "c" and "a"
  // and a replaced "b" give "a" and "b" for n = 2.
  std::ranges::sort(out);
  if (out.size() > n) out.resize(n);
  return out;
}

// With a.jpg = X and b.jpg = Y here, and b.jpg = Z and c.jpg = X at home, the plan is a move of
// a.jpg to c.jpg and a replacement of b.jpg from Y to Z.
ChangePlan plan_between(std::span<const ReplicaItem> local, std::span<const ReplicaItem> home) {
  using qor_library::names::name_key;
  ChangePlan out;
  out.total = local.size();

  struct Here {
    const std::string* path;
    Hash32 hash;
  };
  std::unordered_map<std::string, Here> by_key;
  std::unordered_map<Hash32, std::vector<const std::string*>> by_hash;
  by_key.reserve(local.size());
  by_hash.reserve(local.size());
  for (const auto& item : local) {
    // Both maps point at the path strings inside `local`, which must stay unchanged during the
    // call. If two local paths share a name key, the later one wins here, while `by_hash` still
    // lists both.
    by_key.insert_or_assign(name_key(item.rel_path), Here{&item.rel_path, item.hash});
    by_hash[item.hash].push_back(&item.rel_path);
  }

  std::vector<const ReplicaItem*> order;
  order.reserve(home.size());
  for (const auto& item : home) order.push_back(&item);
  // Makes the plan independent of the order of `home`. The hash settles ties: of two new contents
  // listed at one path, the smaller hash gets the replacement and the other is dropped by
  // `replaced_names`.
  std::ranges::sort(order, [](const ReplicaItem* a, const ReplicaItem* b) {
    if (a->rel_path != b->rel_path) return a->rel_path < b->rel_path;
    return a->hash.bytes < b->hash.bytes;
  });

  // Each content once, at the home's smallest path; a content whose
  // smallest path cannot be made safe is not looked for under another.
  struct Wanted {
    Hash32 hash;
    std::string path;
  };
  std::vector<Wanted> wanted;
  std::unordered_set<Hash32> seen;
  seen.reserve(home.size());
  for (const ReplicaItem* item : order) {
    if (!seen.insert(item->hash).second) continue;
    auto safe = usb::drive_path(item->rel_path);
    if (!safe) continue;
    wanted.push_back({item->hash, std::move(*safe)});
  }

  // If a.jpg holds X here, and home has Z at a.jpg and X at b.jpg, the loop plans both a
  // replacement of a.jpg and a move of it to b.jpg. `used_sources` lets the last step drop the
  // replacement.
  std::unordered_set<std::string> used_sources, replaced_names;
  for (auto& w : wanted) {
    const std::string key = name_key(w.path);
    if (auto here = by_key.find(key); here != by_key.end()) {
      if (here->second.hash == w.hash) continue;
      // The name is taken by other content, and the wanted content is already here under another
      // name, so nothing is planned. Two files swapped at home therefore give no change at all.
      if (by_hash.contains(w.hash)) continue;
      if (replaced_names.insert(name_key(*here->second.path)).second)
        out.replaces.push_back({*here->second.path, w.hash, here->second.hash});
      continue;
    }
    auto sources = by_hash.find(w.hash);
    // Content that is not here under any name is no move; it is left out of the plan.
    if (sources == by_hash.end()) continue;
    for (const std::string* from : sources->second) {
      if (!used_sources.insert(name_key(*from)).second) continue;
      out.moves.push_back({*from, std::move(w.path), w.hash});
      break;
    }
  }
  // A file that moves away is not trashed as well.
  std::erase_if(out.replaces,
                [&](const ReplacePlan& r) { return used_sources.contains(name_key(r.path)); });
  return out;
}

// ---- the Mirror computer ----

ComputerMirror::ComputerMirror(Library library, std::shared_ptr<const usb::env::Env> env)
    : layout_(library.folder()),
      guard_(library.paths().cache / std::string(kGuardFile), library.safe_fs()),
      library_(std::move(library)),
      env_(std::move(env)),
      change_lock_(std::make_shared<std::mutex>()),
      held_(std::make_shared<Held>()) {}

ComputerMirror ComputerMirror::make(const Library& library, qor_clock::SharedClock clock) {
  // The settings are read once, here; the environment is constant afterwards.
  const auto& settings = library.settings();
  usb::env::Env env{.fs = library.safe_fs(), .clock = std::move(clock)};
  env.free_space = qor_library::diskguard::SystemSpace::shared();
  env.disk_guard = settings.disk_guard;
  env.trash_days = settings.trash_days;
  env.set_file_times = settings.set_file_times;
  return with_env(library, std::move(env));
}

ComputerMirror ComputerMirror::with_env(const Library& library, usb::env::Env env) {
  return ComputerMirror(library, std::make_shared<const usb::env::Env>(std::move(env)));
}

std::expected<ChangePlan, MirrorError> ComputerMirror::plan(
    std::span<const ReplicaItem> home) const {
  // No change lock is taken, so files may change between the plan and its use; the applying
  // methods check each file again. The plan holds its own copies of the paths and outlives
  // `local`.
  auto local = library_.replica_items();
  if (!local) return std::unexpected(MirrorError(std::move(local.error())));
  return plan_between(*local, home);
}

std::expected<usb::guard::Verdict, MirrorError> ComputerMirror::check_guard(
    const ChangePlan& plan) const {
  const std::uint64_t batch = plan.moves.size() + plan.replaces.size();
  return guard_.check(env_->now_ms(), batch, plan.total, plan.examples(usb::guard::kExamples));
}

std::expected<void, MirrorError> ComputerMirror::note_applied(std::uint64_t n) const {
  // `n` comes from the caller: apply_moves returns its count but does not report it to the guard.
  return guard_.applied(env_->now_ms(), n);
}

std::expected<bool, MirrorError> ComputerMirror::resolve_guard(bool approve) const {
  return guard_.resolve(env_->now_ms(), approve);
}

std::optional<usb::guard::Trip> ComputerMirror::guard_trip() const { return guard_.triggered(); }

std::expected<std::uint64_t, MirrorError> ComputerMirror::apply_moves(
    const ChangePlan& plan) const {
  std::lock_guard lock(*change_lock_);
  const fs::path& root = layout_.root;
  std::uint64_t done = 0;
  for (const auto& move : plan.moves) {
    // The target came from the Photo home: it is used only when safe, and
    // no folder on its way may be a link out of the library.
    if (!trash::is_safe_rel(move.to) || !trash::is_safe_rel(move.from)) continue;
    const fs::path src = trash::join_rel(root, move.from);
    const fs::path dst = trash::join_rel(root, move.to);
    // Also lets the same plan be applied twice: a move already done has no source left and is
    // passed over without being counted.
    if (!trash::regular_beneath(root, move.from) || !nothing_at(dst)) continue;
    if (auto r = trash::make_folder_beneath(env_->fs, root, folder_part(move.to)); !r)
      return std::unexpected(MirrorError(std::move(r.error())));
    if (auto r = env_->fs.rename_no_replace(src, dst); !r)
      return std::unexpected(MirrorError(std::move(r.error())));
    // The index is told only after the rename has succeeded. On an error the caller gets no count,
    // though the earlier moves stay done.
    if (auto r = library_.mirror_moved(move.from, move.to, move.hash); !r)
      return std::unexpected(MirrorError(std::move(r.error())));
    trash::remove_empty_parents(env_->fs, root, move.from);
    ++done;
  }
  return done;
}

std::expected<bool, MirrorError> ComputerMirror::trash_replaced(
    const ReplacePlan& replacement) const {
  std::lock_guard lock(*change_lock_);
  auto row = library_.with_index(
      [&](qor_library::index::Index& ix) { return ix.file_by_path(replacement.path); });
  if (!row) return std::unexpected(MirrorError(std::move(row.error())));
  // The plan may be older than the index, so the row must still be present with the old hash
  // before the file is touched.
  if (!*row || (*row)->hash != replacement.old_hash ||
      (*row)->state != qor_library::index::file_state::kPresent)
    return false;
  if (auto r = trash().move_in(replacement.path, replacement.old_hash, true); !r)
    return std::unexpected(r.error());
  {
    // Kept before the index is told of the trashing, so the row is saved as it was. It lives only
    // in memory, one for each hash, and a later file with the same content replaces it.
    std::lock_guard held(held_->mutex);
    held_->rows.insert_or_assign(replacement.old_hash, **row);
  }
  if (auto r = library_.mirror_trashed((*row)->id, replacement.old_hash); !r)
    return std::unexpected(MirrorError(std::move(r.error())));
  return true;
}

std::expected<bool, MirrorError> ComputerMirror::undo_trash_replaced(
    const ReplacePlan& replacement) const {
  std::lock_guard lock(*change_lock_);
  // The trash's restore wants a drive index to work with. This one is thrown away, as the library
  // keeps its own.
  usb::DriveIndex scratch;
  const Hash32 wanted[] = {replacement.old_hash};
  auto report = trash().restore(wanted, scratch);
  if (!report) return std::unexpected(report.error());
  if (report->restored.empty()) return false;
  // The file may have come back under a numbered name, so the steps below use this path and not
  // `replacement.path`.
  const std::string& path = report->restored.front().path;
  std::optional<FileRow> held;
  {
    std::lock_guard guard(held_->mutex);
    if (auto it = held_->rows.find(replacement.old_hash); it != held_->rows.end()) {
      // The row is taken out as it is used, so it serves one undo only.
      held = std::move(it->second);
      held_->rows.erase(it);
    }
  }
  if (auto r = library_.mirror_untrashed(held, path, replacement.old_hash); !r)
    return std::unexpected(MirrorError(std::move(r.error())));
  // No row was held, for instance because the file was trashed before this process started; the
  // scan picks the file up from the folder.
  if (!held) {
    if (auto r = rescan_folder_of(path); !r) return std::unexpected(r.error());
  }
  return true;
}

std::expected<usb::trash::RestoreReport, MirrorError> ComputerMirror::restore(
    std::span<const Hash32> hashes) const {
  std::lock_guard lock(*change_lock_);
  usb::DriveIndex scratch;
  auto report = trash().restore(hashes, scratch);
  if (!report) return std::unexpected(report.error());
  // An error here ends the loop without a report, but the files already brought back stay in the
  // library folder.
  for (const auto& back : report->restored) {
    if (auto r = library_.mirror_restored(back.hash); !r)
      return std::unexpected(MirrorError(std::move(r.error())));
    if (auto r = rescan_folder_of(back.path); !r) return std::unexpected(r.error());
  }
  return report;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, MirrorError> ComputerMirror::expire_trash()
    const {
  // Under the change lock, so no trash day is emptied while a restore or an undo made through a
  // copy of this object is running.
  std::lock_guard lock(*change_lock_);
  return trash().expire();
}

std::vector<usb::trash::TrashEntry> ComputerMirror::trash_list() const { return trash().list(); }

std::size_t ComputerMirror::trash_count() const { return trash().count(); }

// Its callers already hold the change lock, which is not recursive, so this must not take it.
std::expected<void, MirrorError> ComputerMirror::rescan_folder_of(std::string_view rel) const {
  const std::string_view folder = folder_part(rel);
  auto scope = folder.empty() ? qor_library::scan::Scope::all()
                              : qor_library::scan::Scope::of({fs::path(std::string(folder))});
  auto r = library_.scan(std::move(scope));
  if (!r) return std::unexpected(MirrorError(std::move(r.error())));
  return {};
}

}  // namespace qor_roles::computer_plan::changes
