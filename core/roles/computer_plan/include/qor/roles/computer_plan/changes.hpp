#pragma once
// A Mirror computer keeps the Photo home's library in its own library
// folder. Before new files are fetched, the library follows what happened
// at home meanwhile: photos moved or renamed become moves here, and a path
// that now holds other content at home becomes a replacement whose old
// version goes into the same day trash the Mirror drives use. The whole is
// held back by the mass-change guard like a drive pass.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/roles/usb/env.hpp"
#include "qor/roles/usb/error.hpp"
#include "qor/roles/usb/guard.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/roles/usb/trash.hpp"

namespace qor_roles::computer_plan::changes {

using qor_library::core::Library;
using qor_library::replica::ReplicaItem;
using qor_record::ids::Hash32;
using qor_roles::usb::MirrorError;

// A file this computer has that the Photo home keeps under another path.
struct MovePlan {
  std::string from;
  std::string to;
  Hash32 hash;
  bool operator==(const MovePlan&) const = default;
};

// A file here whose content is outdated: the Photo home has `new_hash` at
// that name.
struct ReplacePlan {
  std::string path;
  Hash32 new_hash;
  Hash32 old_hash;
  bool operator==(const ReplacePlan&) const = default;
};

struct ChangePlan {
  std::vector<MovePlan> moves;
  std::vector<ReplacePlan> replaces;
  // The items this computer's library offered when the plan was made.
  std::uint64_t total = 0;

  // The distinct old contents of the replacements, first seen first.
  std::vector<Hash32> old_hashes() const;
  // Keeps only the replacements whose old content the Photo home no longer
  // holds: what it still holds is not to be trashed here.
  void drop_held(const std::unordered_set<Hash32>& held);
  // Up to n changed paths (move targets and replaced paths), in byte order.
  std::vector<std::string> examples(std::size_t n) const;

  bool operator==(const ChangePlan&) const = default;
};

// The plan over two lists already read: `local` in this library's order,
// `home` in any order. Pure; every home path is checked before it is used.
ChangePlan plan_between(std::span<const ReplicaItem> local, std::span<const ReplicaItem> home);

class ComputerMirror {
 public:
  // The environment from the library (its writer, settings and the system
  // free-space source) and the given clock.
  static ComputerMirror make(const Library& library, qor_clock::SharedClock clock);
  static ComputerMirror with_env(const Library& library, usb::env::Env env);

  // Clones share the environment, the change lock and the held rows.
  ComputerMirror(const ComputerMirror&) = default;
  ComputerMirror& operator=(const ComputerMirror&) = default;

  std::expected<ChangePlan, MirrorError> plan(std::span<const ReplicaItem> home) const;

  std::expected<usb::guard::Verdict, MirrorError> check_guard(const ChangePlan& plan) const;
  std::expected<void, MirrorError> note_applied(std::uint64_t n) const;
  std::expected<bool, MirrorError> resolve_guard(bool approve) const;
  std::optional<usb::guard::Trip> guard_trip() const;

  // The moves done. A move whose source is gone or whose target exists is
  // passed over; an error stops the rest, the moves before it stay done.
  std::expected<std::uint64_t, MirrorError> apply_moves(const ChangePlan& plan) const;
  // True when the old version went into the trash; false, with nothing
  // moved, when the file here is no longer that old version.
  std::expected<bool, MirrorError> trash_replaced(const ReplacePlan& replacement) const;
  // True when the old version came back (under a numbered name when its
  // name was taken meanwhile).
  std::expected<bool, MirrorError> undo_trash_replaced(const ReplacePlan& replacement) const;
  std::expected<usb::trash::RestoreReport, MirrorError> restore(
      std::span<const Hash32> hashes) const;
  // (days emptied, files deleted).
  std::expected<std::pair<std::uint64_t, std::uint64_t>, MirrorError> expire_trash() const;
  std::vector<usb::trash::TrashEntry> trash_list() const;
  std::size_t trash_count() const;

  const usb::DriveLayout& layout() const { return layout_; }
  const usb::guard::MassGuard& guard() const { return guard_; }

 private:
  struct Held {
    std::mutex mutex;
    std::map<Hash32, qor_library::index::FileRow> rows;
  };

  ComputerMirror(Library library, std::shared_ptr<const usb::env::Env> env);
  usb::trash::DriveTrash trash() const { return usb::trash::DriveTrash(layout_, *env_); }
  // Rescans the folder that holds `rel` (the whole library for a file at
  // its top).
  std::expected<void, MirrorError> rescan_folder_of(std::string_view rel) const;

  usb::DriveLayout layout_;
  usb::guard::MassGuard guard_;
  Library library_;
  std::shared_ptr<const usb::env::Env> env_;
  std::shared_ptr<std::mutex> change_lock_;
  std::shared_ptr<Held> held_;
};

// The guard file of a Mirror computer, in the library's cache folder.
inline constexpr std::string_view kGuardFile = "mirror.guard.json";

}  // namespace qor_roles::computer_plan::changes
