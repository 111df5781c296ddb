// Empty files and folders with a photo's name that a cut rename left in a
// person's folder. One goes only when a later scan than the one that first
// saw it finds it still empty, old, unknown to the received list and
// carrying no photo; anything in doubt stays for a later scan.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "scan_parts.hpp"

namespace qor_library::core {

namespace {

// 2026-01-01T00:00:00Z and 2036-01-01T00:00:00Z: a wall clock outside
// these years is taken as unset, and every age measured on it as unknown.
constexpr std::int64_t kClockFrom = 1'767'225'600'000;
constexpr std::int64_t kClockUntil = 2'082'758'400'000;
constexpr std::int64_t kSeenLongEnoughMs = 59'999;
constexpr std::int64_t kOldEnoughMs = 599'999;

std::int64_t saturating_diff(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b)
    return std::numeric_limits<std::int64_t>::max();
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b)
    return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

bool old_enough(std::int64_t ms, std::int64_t now) {
  return ms >= 1 && ms < saturating_diff(now, kOldEnoughMs);
}

// Nothing the index holds of the path names a photo.
bool carries_no_photo(const Library& library, const std::string& rel_path) {
  return library.with_index([&](qor_library::index::Index& ix) {
    auto row = ix.file_by_path(rel_path);
    if (!row || !*row || !(*row)->hash) return true;
    auto photo = ix.photo(*(*row)->hash);
    return !photo || !*photo;
  });
}

bool empty_folder(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  if (errno != 0) empty = false;
  ::closedir(dir);
  return empty;
}

// Read again, links not followed: it must still be what the walk saw.
bool remove_if_still_empty(const Library& library, Inner& inner,
                           const qor_library::scan::Leftover& leftover) {
  struct stat st {};
  if (::lstat(leftover.path.c_str(), &st) != 0) return false;
  if (leftover.is_folder) {
    if (!S_ISDIR(st.st_mode) || !empty_folder(leftover.path)) return false;
    inner.own_changes->note(leftover.path);
    return ::rmdir(leftover.path.c_str()) == 0;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return false;
  return library.safe_fs().remove_file(leftover.path).has_value();
}

}  // namespace

std::vector<qor_library::scan::Leftover> clear_leftovers(
    const Library& library, Inner& inner, std::vector<qor_library::scan::Leftover> leftovers,
    bool full) {
  ScanState& state = inner.scan_state;
  if (leftovers.empty()) {
    if (full) {
      std::lock_guard lock(state.leftovers_mu);
      state.leftover_first_seen.clear();
    }
    return leftovers;
  }

  const std::int64_t now = wall_now_ms(*inner.config.clock);
  std::optional<qor_library::incoming::Snapshot> snapshot;
  if (inner.received_list) {
    if (auto snap = inner.received_list->snapshot()) snapshot.emplace(std::move(*snap));
  }
  std::map<std::string, std::int64_t> seen_before;
  {
    std::lock_guard lock(state.leftovers_mu);
    seen_before = state.leftover_first_seen;
  }
  const bool clock_usable = now >= kClockFrom && now < kClockUntil;

  std::map<std::string, std::int64_t> seen;
  std::vector<qor_library::scan::Leftover> kept;
  for (qor_library::scan::Leftover& leftover : leftovers) {
    const auto before = seen_before.find(leftover.rel_path);
    const std::int64_t first_seen = before == seen_before.end() ? now : before->second;
    seen[leftover.rel_path] = first_seen;
    const bool seen_long_enough =
        before != seen_before.end() && saturating_diff(now, first_seen) > kSeenLongEnoughMs;
    const bool candidate = clock_usable && snapshot && old_enough(leftover.modified_ms, now) &&
                           (leftover.created_ms == 0 || old_enough(leftover.created_ms, now)) &&
                           seen_long_enough && snapshot->on_path(leftover.rel_path) == nullptr &&
                           carries_no_photo(library, leftover.rel_path);
    if (!candidate || !remove_if_still_empty(library, inner, leftover)) {
      kept.push_back(std::move(leftover));
      continue;
    }
    seen.erase(leftover.rel_path);
    qor_applog::info(kLog, "an empty leftover of a cut rename was removed",
                     {qor_applog::flag("folder", leftover.is_folder)});
    library.with_index([&](qor_library::index::Index& ix) {
      auto row = ix.file_by_path(leftover.rel_path);
      if (row && *row) (void)ix.delete_file((*row)->id);
    });
  }

  std::lock_guard lock(state.leftovers_mu);
  if (full) {
    state.leftover_first_seen = std::move(seen);
  } else {
    for (auto& [path, ms] : seen) state.leftover_first_seen[path] = ms;
  }
  return kept;
}

}  // namespace qor_library::core
