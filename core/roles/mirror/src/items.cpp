// The page's views of mirror copies: this computer's own, and one Mirror
// computer in the Photo home's backup list.

#include "inner.hpp"
#include "qor/roles/mirror/mirrors.hpp"
#include "qor/text/utf8.hpp"

namespace qor_roles::mirror {

namespace {

using J = nlohmann::json;

constexpr std::uint64_t kDayMs = 86'400'000;

// An empty value becomes an explicit null, so the key is still present in the object.
template <class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// Unsigned subtraction that stops at 0 instead of wrapping: less(5, 8) is 0.
std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

nlohmann::json Mirrors::json(const Library& library, std::uint64_t trash_count,
                             const std::optional<RecordedStatus>& status) const {
  // One copy serves the whole answer, so its live fields belong to the same moment and no lock is
  // held while the object is built. A recorded status wins over `Live` for the last complete time.
  const Live l = live();
  const auto& r = l.report;
  return {
      {"role", "mirror"},
      {"state", l.state},
      {"first_copy", !status},
      {"path_needed", status ? "any" : "direct"},
      {"reason", or_null(l.reason)},
      {"from_id", l.from ? J(l.from->first.text()) : J(nullptr)},
      {"from_name", l.from ? J(l.from->second) : J(nullptr)},
      {"photos", r.asked},
      {"copied", r.copied + r.already_here},
      {"bytes", r.asked_bytes},
      {"copied_bytes", r.copied_bytes},
      {"failed", r.failed},
      {"moved", r.moved},
      {"trashed", r.replaced},
      {"passes", l.passes},
      {"last_complete_ms", status ? J(status->last_complete_ms) : or_null(l.last_complete_ms)},
      {"photo_count", status ? J(status->photo_count) : J(nullptr)},
      {"photos_bytes", status ? J(status->photos_bytes) : J(nullptr)},
      {"trash_count", trash_count},
      {"warning_days", library.settings().mirror_warning_days},
      {"main_folder", qor_text::to_valid_utf8(library.folder().string())},
  };
}

// The state word is chosen in steps, later ones overriding earlier: first the age of the recorded
// copy, then the guard's pause, and a copy in progress above both.
nlohmann::json mirror_item(const DeviceId& device, std::string_view name,
                           const std::optional<RecordedStatus>& status, std::uint64_t now_ms,
                           std::uint64_t warning_days, const SeenView& view,
                           std::optional<std::uint64_t> library_bytes) {
  std::optional<std::uint64_t> age;
  std::string word = "first_copy_needed";
  if (status) {
    // Whole days, rounded down, and 0 if the recorded time lies ahead of `now_ms`. With
    // `warning_days` 7, a copy aged 7 days and 23 hours gives 7 and is still up_to_date; old
    // starts at 8 full days.
    age = less(now_ms, status->last_complete_ms) / kDayMs;
    word = *age > warning_days ? "old" : "up_to_date";
  }
  if (view.progress) {
    word = "copying";
  } else if (view.paused_by_guard && view.online != false) {
    word = "paused_by_guard";
  }
  J copying = nullptr;
  J pending = nullptr;
  if (view.progress) {
    const CopyProgress& p = *view.progress;
    // The larger of the two counts, as either may be ahead or still 0 while the copy runs.
    copying = {{"photos", std::max(p.listed_files, p.asked_files)},
               {"copied", p.stored_files},
               {"bytes", view.total_bytes},
               {"copied_bytes", p.stored_bytes}};
    pending = less(view.total_bytes, p.stored_bytes);
  } else if (library_bytes) {
    // An estimate by size alone: a library of 1000 bytes against a recorded 700 leaves 300
    // pending, and without a status all 1000 are. If the library's size is unknown too, the field
    // stays null rather than claiming 0.
    pending = status ? less(*library_bytes, status->photos_bytes) : *library_bytes;
  }
  return {
      {"id", device.text()},
      {"kind", "computer"},
      {"name", name},
      {"place_note", nullptr},
      {"online", or_null(view.online)},
      {"off_since_ms", or_null(view.off_since_ms)},
      {"state", word},
      {"copying", std::move(copying)},
      {"pending_bytes", std::move(pending)},
      {"last_complete_ms", status ? J(status->last_complete_ms) : J(nullptr)},
      {"age_days", or_null(age)},
      {"photo_count", status ? J(status->photo_count) : J(nullptr)},
      {"photos_bytes", status ? J(status->photos_bytes) : J(nullptr)},
      {"first_copy_done", status.has_value()},
      {"path_needed", status ? "any" : "direct"},
  };
}

}  // namespace qor_roles::mirror
