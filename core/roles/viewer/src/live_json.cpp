// The Viewer state as the page reads it.

#include <cmath>
#include <limits>

#include "qor/roles/carry/carry_json.hpp"
#include "qor/roles/viewer/live.hpp"
#include "qor/roles/viewer_kept/plan.hpp"
#include "qor/text/utf8.hpp"

namespace qor_roles::viewer {

namespace {

using J = nlohmann::json;
using qor_roles::usb::guard::Trip;

// An empty optional becomes an explicit null, so the key is present in the answer either way.
template <class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

J trip_json(const Trip& trip) {
  return {{"at_ms", trip.at_ms},
          {"changed_files", trip.changed_files},
          {"files_total", trip.files_total},
          {"examples", trip.examples}};
}

}  // namespace

// Turns the setting into bytes, rounded down: 1.5 gives 1610612736. Zero, negative, infinite and
// NaN settings give 0. The upper bound is tested before the cast, because casting a double that
// does not fit the integer is undefined.
std::uint64_t cache_limit_bytes(double view_cache_gb) {
  if (!std::isfinite(view_cache_gb) || view_cache_gb <= 0) return 0;
  const double bytes = std::floor(view_cache_gb * 1073741824.0);
  // 2^64 and above do not fit.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// Builds the page's answer from three sources: the live record, the library's counts and the kept
// plan given by the caller. A count that cannot be read shows as 0 rather than failing the whole
// answer.
J ViewerLive::json(const Library& library, const qor_roles::viewer_kept::Kept& kept) const {
  // The record is copied first; the reads below hold no lock of this object.
  const Live l = live();
  const auto counts = library.viewer_counts();
  const std::uint64_t photos_known = counts ? counts->elsewhere : 0;
  const std::uint64_t previews_missing = counts ? counts->without_small_preview : 0;
  const std::uint64_t limit = cache_limit_bytes(library.settings().view_cache_gb);

  // An open trip of the removal guard shows as a pause while copies wait,
  // and before the first finished round, when the record knows nothing yet.
  const std::optional<Trip> trip = qor_roles::viewer_kept::removal_guard(library).triggered();
  // After a restart with an open trip of 40 changed files, passes and copies_waiting are both 0,
  // so the page shows the pause with 40 waiting. Once a round has finished with nothing waiting,
  // the trip alone no longer changes the state, though it is still given under guard.
  const bool override = trip && (l.copies_waiting > 0 || l.passes == 0);
  const std::uint64_t copies_waiting =
      trip && l.copies_waiting == 0 && l.passes == 0 ? trip->changed_files : l.copies_waiting;

  // Followed albums are taken off the number of kept ones below: 5 albums with 2 followed give 3.
  // The comparison there keeps the unsigned subtraction from wrapping when more are followed than
  // kept.
  const std::uint64_t albums = kept.albums.size();
  const std::uint64_t following = kept.follow.size();
  const auto kept_bytes = library.kept_bytes();
  // Two reports are shown: the catalogue pull fills the catalogue and preview numbers, the kept
  // albums' pull fills the copying block. There, photos already here count as copied, so the
  // progress can reach the number asked for.
  const PullReport& round = l.round_report;
  const PullReport& copy = l.kept_report;
  return {
      {"role", "viewer"},
      {"state", override ? std::string(kPausedByGuard) : l.state},
      {"reason", override ? J(kMassChange) : or_null(l.reason)},
      {"from_id", l.from ? J(l.from->first.text()) : J(nullptr)},
      {"from_name", l.from ? J(l.from->second) : J(nullptr)},
      {"photos_known", photos_known},
      {"previews_missing", previews_missing},
      {"catalogue_added", round.catalogue_added},
      {"previews_wanted", round.small_previews_asked},
      {"previews_stored", round.small_previews},
      {"kept_albums", albums > following ? albums - following : 0},
      {"kept_photos", static_cast<std::uint64_t>(kept.photos.size())},
      {"kept_bytes", kept_bytes ? *kept_bytes : 0},
      {"copying",
       {{"photos", copy.asked},
        {"copied", copy.copied + copy.already_here},
        {"bytes", copy.asked_bytes},
        {"copied_bytes", copy.copied_bytes},
        {"failed", copy.failed}}},
      {"copies_removed", l.copies_removed},
      {"copies_waiting", copies_waiting},
      {"cache_bytes", library.cache_bytes()},
      {"cache_limit_bytes", limit},
      {"passes", l.passes},
      {"last_complete_ms", or_null(l.last_complete_ms)},
      {"guard", trip ? trip_json(*trip) : J(nullptr)},
      {"is_backup", false},
      {"carry", qor_roles::carry::carry_json(library)},
      {"main_folder", qor_text::to_valid_utf8(library.folder().string())},
  };
}

}  // namespace qor_roles::viewer
