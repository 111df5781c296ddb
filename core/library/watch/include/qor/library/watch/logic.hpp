#pragma once
// The watcher's decisions, apart from its thread and the event facility:
// every call takes the current times, so tests drive it with plain numbers.
//
// Events make paths pending; they are handed out as one `Scan` once the
// burst has been quiet for 3 s, or every 30 s while it goes on. Files a
// scan left unread are rechecked after 4, 8, 16, 32 and then 60 s, at most
// 8 times. Files found gone are looked at again once they count as missing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "qor/clock/mono_time.hpp"
#include "qor/library/watch/action.hpp"
#include "qor/library/watch/schedule.hpp"

namespace qor_library::watch {

// The delay before waiting folder renames are tried again, in ms. One value
// for the process, read at each use (tests may shorten it).
extern std::atomic<std::uint64_t> RENAME_RETRY_MS;

// Which paths a scan covered: nullopt for the whole library.
using ScanScope = std::optional<Paths>;

// What one action did to the files left for later, for the log lines.
struct Unsettled {
  std::size_t before = 0;
  std::size_t after = 0;
  std::size_t gave_up = 0;
};

struct WatchLogic {
  static constexpr std::chrono::seconds kQuiet{3};
  static constexpr std::chrono::seconds kOverdue{30};
  static constexpr unsigned kMaxRechecks = 8;
  static constexpr std::chrono::seconds kFirstRecheck{4};
  static constexpr std::chrono::seconds kLongestRecheck{60};

  // The missing delay for the library's `missing_after_min` setting: that
  // many minutes and one second, so that a file gone since the scan counts
  // as missing when it is looked at again.
  static std::chrono::nanoseconds missing_delay_for(std::uint64_t missing_after_secs);

  // Due time and paths, in the order added.
  std::vector<std::pair<qor_clock::MonoTime, Paths>> rechecks;
  RescanSchedule schedule;
  std::optional<qor_clock::MonoTime> first_pending_at;
  std::optional<qor_clock::MonoTime> last_event_at;
  std::chrono::nanoseconds missing_delay = missing_delay_for(600);
  std::optional<qor_clock::MonoTime> rename_retry_at;
  std::set<std::filesystem::path> pending;
  // Path -> rechecks it has had, for files a scan left for later.
  std::map<std::filesystem::path, unsigned> unsettled;
  // Paths of `unsettled` that have a recheck in `rechecks`.
  std::set<std::filesystem::path> scheduled;
  bool rescan_all = false;
  bool hidden_gone = false;

  // Records the relative paths of one event. Empty paths (the library
  // folder itself) and paths in the hidden folder are no changes to scan.
  void event(const Paths& paths, bool hidden_removed, qor_clock::MonoTime now);
  // Events were lost or the facility failed: only a whole scan helps.
  void watch_error(qor_clock::MonoTime now);
  // Keeps the retry of waiting renames due while they wait.
  void renames_waiting(bool waiting, qor_clock::MonoTime now);

  // The actions due now, in the order they are to run.
  std::vector<Action> poll(qor_clock::MonoTime now, std::uint64_t wall_ms);

  // After `action` ran with `outcome`, at `now`: plans the look at gone
  // files and the rechecks of unsettled ones, and writes the log lines
  // about files left for later. A `Rescan` also restarts the interval.
  Unsettled ran(const Action& action, const RunOutcome& outcome, qor_clock::MonoTime now);

  // Forgets the unsettled files in `scope` that the scan read, and plans
  // rechecks of `deferred`; returns how many files were given up.
  std::size_t unsettled_left(const ScanScope& scope, const Paths& deferred,
                             qor_clock::MonoTime now);
  // The scan did not run: the unsettled files in `scope` are looked at
  // again in 4 s, without counting a recheck.
  void scan_did_not_run(const ScanScope& scope, qor_clock::MonoTime now);
};

}  // namespace qor_library::watch
