/*
 * Copies photos missing from the library back from the plugged backup drives, within a budget of
 * attempts. Drives are taken one after another, each asked only for the photos still wanted, and
 * the library decides what happens to each copy. The result holds the number copied and whether
 * something may be left for a later call. Failed copies are noted on the shared mirrors object, so
 * that later calls wait before trying them again.
 */
#include "qor/state/drives/fetch_back.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::drives {

namespace {

namespace fs = std::filesystem;
namespace back = qor_library::core::drive_back;
using qor_record::ids::Hash32;

constexpr std::string_view kFetchLog = "qor_api::state::mirrors";

// The photo folder and its family.json, as a restore needs them.
bool folder_missing(const Library& library) {
  // The error code overloads do not throw, and a folder that cannot be examined counts as missing.
  std::error_code ec;
  const fs::path folder = library.folder();
  return !fs::is_directory(folder, ec) ||
         !fs::is_regular_file(qor_library::qordir::QorPaths(folder).family_json, ec);
}

std::int64_t event_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

enum class Step : std::uint8_t { next, leave_drive, stop_all };

}  // namespace

// Gives the recorded drives first, then the mirror folders of them that could be opened. Both are
// zero when this device cannot manage drives at all.
std::pair<std::uint64_t, std::uint64_t> usb_source_counts(const EngineState& state) {
  auto home = usb_home(state);
  if (!home) return {0, 0};
  const auto recorded = usb_recorded(home->record);
  if (recorded.empty()) return {0, 0};
  return {recorded.size(), usb_plugged(state, home->library, recorded).size()};
}

FetchedBack usb_fetch_back_for(const EngineState& state,
                               const std::optional<std::set<Hash32>>& only, std::uint64_t budget,
                               const std::function<void()>& after_each) {
  auto home = usb_home(state);
  if (!home) return {};
  const auto recorded = usb_recorded(home->record);
  if (recorded.empty()) return {};
  const Library& library = home->library;
  // Nothing is copied while the library is paused or its folder is absent, but the result says
  // something is left, so a caller does not take the work for finished.
  if (library.mass_change_paused() || folder_missing(library)) return {0, true};
  auto missing = library.missing();
  if (!missing) return {0, true};

  const auto& usb = state.usb_mirrors();
  std::unordered_set<Hash32> all;
  for (const auto& m : *missing) all.insert(m.hash);
  // The whole missing set goes in here, before `only` narrows it to the photos this call is about.
  usb.fetch_keep_only(all);
  std::vector<Hash32> wanted;
  for (const auto& m : *missing)
    if (!only || only->contains(m.hash)) wanted.push_back(m.hash);
  if (wanted.empty()) return {};

  const auto clock = state.config().clock;
  std::unordered_set<Hash32> done;
  std::uint64_t copied = 0;
  bool left_over = false;
  bool disk_full = false;
  bool stop = false;
  for (const auto& drive : usb_plugged(state, library, recorded)) {
    if (stop) break;
    if (budget == 0) {
      left_over = true;
      break;
    }
    const std::string& id = drive.mirror.mirror().drive;
    std::vector<Hash32> asked;
    // Worked out again for each drive: a photo settled by an earlier drive is not asked for twice,
    // while one that failed there gets another chance here.
    for (const auto& h : wanted)
      if (!done.contains(h)) asked.push_back(h);
    for (const auto& copy : drive.mirror.copies_of(asked)) {
      const std::uint64_t now = clock->wall_ms();
      // Checked before each copy, because the drive can be pulled at any time. This leaves only
      // the current drive; the next one is still tried.
      if (!drive.mirror.plugged_in()) {
        left_over = true;
        break;
      }
      // Skipped before the budget is looked at, so a waiting copy uses up no attempt and does not
      // by itself mark work as left over.
      if (usb.fetch_waits(id, copy.hash, now)) continue;
      if (budget == 0) {
        left_over = true;
        break;
      }
      // The budget counts attempts, not successes. With a budget of 2 and three copies ready, two
      // are tried, even if both fail, and the third sets `left_over`.
      --budget;
      auto got = library.fetch_back_from_copy(copy.hash, copy.file, copy.rel, home->device);
      if (!got) {
        qor_applog::warn(kFetchLog,
                         "usb mirror: a missing photo could not be copied back from a backup drive",
                         {qor_applog::text("hash", copy.hash.text()),
                          qor_applog::text("error", got.error().message())});
        // The wait is noted only if the drive is still there. A failure caused by pulling it out
        // says nothing about the copy, which may be tried as soon as the drive is back.
        if (drive.mirror.plugged_in())
          usb.fetch_failed(id, copy.hash, now + qor_roles::usb_runs::kFetchWaitMs);
        if (after_each) after_each();
        continue;
      }
      // A pause or a full disk concerns the library, so no other drive could help and the whole
      // pass stops. Any other outcome settles the photo, but only a stored one is counted as
      // copied.
      const Step step = std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, back::Stored>) {
              ++copied;
              done.insert(copy.hash);
            } else if constexpr (std::is_same_v<V, back::Paused>) {
              return Step::stop_all;
            } else if constexpr (std::is_same_v<V, back::NoRoom>) {
              disk_full = true;
              return Step::stop_all;
            } else {
              done.insert(copy.hash);
            }
            return Step::next;
          },
          *got);
      // Called after each attempt, failed ones included, but not for copies passed over because
      // they are waiting.
      if (after_each) after_each();
      if (step == Step::stop_all) {
        stop = true;
        left_over = true;
        break;
      }
    }
  }

  if (disk_full)
    qor_applog::info(
        kFetchLog,
        "usb mirror: a missing photo was not copied back, there is not enough room on the disk",
        {});
  if (copied > 0) {
    qor_applog::info(kFetchLog, "usb mirror: missing photos were copied back from a backup drive",
                     {qor_applog::num("copied", copied)});
    if (const auto& bus = state.events()) {
      // Both events carry the same time, taken once.
      const auto at = event_ms(clock->wall_ms());
      bus->publish("photos.changed", at,
                   {{"added", copied}, {"gone", 0}, {"changed", 0}, {"rebuild", false}});
      bus->publish("missing.changed", at, {{"fetched_back", copied}});
    }
  }
  // Counted again after the copying, so a drive pulled out meanwhile is noticed. With 3 drives
  // recorded and 2 plugged in, the third may hold photos still missing, so `left_over` is set even
  // if all went well.
  const auto [drives, plugged] = usb_source_counts(state);
  if (plugged < drives) left_over = true;
  return {copied, left_over};
}

}  // namespace qor_state::drives
