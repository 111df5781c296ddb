// Unwanted kept copies removed once the Photo home confirmed it holds their
// photos, within the removal guard and the round's cap.

#include <limits>
#include <map>
#include <string>

#include "qor/applog/event.hpp"
#include "qor/roles/viewer/kept_albums.hpp"
#include "qor/roles/viewer/viewer_round.hpp"

namespace qor_roles::viewer {

// Narrows the unwanted copies in three steps: to those the home holds, then by the guard's
// verdict, then by the cap. An error comes back only when the kept links cannot be read; later
// troubles are logged and counted.
std::expected<Removal, qor_files::error::IndexError> remove_unwanted(
    const Library& library, const std::vector<std::pair<std::string, Hash32>>& unwanted,
    const std::set<Hash32>& held, std::uint64_t now_ms) {
  // A copy whose photo the home did not confirm is never removed.
  std::vector<std::pair<std::string, Hash32>> confirmed;
  for (const auto& copy : unwanted)
    if (held.contains(copy.second)) confirmed.push_back(copy);
  // Unconfirmed copies count as left from the start: with 10 unwanted and 7 held, left begins at
  // 3.
  std::uint64_t left = unwanted.size() - confirmed.size();
  if (confirmed.empty()) return Removal{false, 0, left};

  auto links = library.kept_links();
  if (!links) return std::unexpected(links.error());
  // Keyed by album and hash together, because one photo may be kept in several albums. The paths
  // serve only as examples for the guard.
  std::map<std::pair<std::string, Hash32>, std::string> path_of;
  for (const auto& link : *links)
    path_of.emplace(std::make_pair(link.album, link.hash), link.rel_path);
  std::vector<std::string> examples;
  for (const auto& copy : confirmed)
    if (const auto it = path_of.find(copy); it != path_of.end()) examples.push_back(it->second);

  const auto guard = qor_roles::viewer_kept::removal_guard(library);
  // Read before the check, since an open approval also lifts the cap further down.
  const bool approved = guard.approval_open(now_ms);
  auto verdict = guard.check(now_ms, confirmed.size(), links->size(), examples);
  // A guard that cannot decide stops the removal just as a refusal does: no copy is touched.
  if (!verdict) {
    qor_applog::warn(kViewerTarget, kGuardUndecided,
                     {qor_applog::text("error", verdict.error().message())});
    return Removal{true, unwanted.size(), 0};
  }
  if (!verdict->proceed()) return Removal{true, unwanted.size(), 0};

  const std::uint64_t cap = approved ? std::numeric_limits<std::uint64_t>::max()
                                     : qor_roles::viewer_kept::removal_cap(links->size());
  std::uint64_t removed = 0;
  std::uint64_t index = 0;
  // The index counts attempts, not successes. With 5 confirmed and a cap of 3, three are tried and
  // two are added to left. A failed removal is left too, while a copy that was already gone counts
  // as neither removed nor left.
  for (const auto& [album, hash] : confirmed) {
    if (index++ >= cap) {
      ++left;
      continue;
    }
    auto gone = library.remove_kept_copy(album, hash);
    if (!gone) {
      qor_applog::warn(kViewerTarget, kCopyNotRemoved,
                       {qor_applog::text("error", gone.error().message())});
      ++left;
    } else if (*gone) {
      ++removed;
    }
  }
  if (removed > 0) {
    // The copies are already gone here, so a failed write of the count is logged and does not turn
    // the result into an error.
    if (auto written = guard.applied(now_ms, removed); !written) {
      qor_applog::warn(kViewerTarget, kRemovalsNotWritten,
                       {qor_applog::text("error", written.error().message())});
    }
  }
  return Removal{false, removed, left};
}

}  // namespace qor_roles::viewer
