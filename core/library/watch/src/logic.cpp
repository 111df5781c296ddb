/*
 * Decides what to scan and when, from events, errors and the outcomes of earlier actions; it has
 * no thread and reads no clock, as the caller passes the time in. Events and errors only collect
 * work, a poll hands out the actions now due, and each action's outcome must then be reported,
 * because that is what sets up rechecks and keeps the schedule right. A file left unsettled is
 * counted in one map and, while a recheck of it is waiting, is also held in a set that prevents a
 * second one.
 */
#include "qor/library/watch/logic.hpp"

#include <algorithm>
#include <limits>

#include "log_target.hpp"
#include "qor/applog/event.hpp"

namespace qor_library::watch {

std::atomic<std::uint64_t> RENAME_RETRY_MS{30'000};

namespace {

// Compares whole components: "Anna" is a prefix of "Anna/a.jpg" but not of "Annabel/a.jpg".
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

bool in_scope(const std::filesystem::path& path, const ScanScope& scope) {
  // No scope stands for the whole library.
  if (!scope) return true;
  return std::any_of(scope->begin(), scope->end(),
                     [&](const auto& s) { return starts_with(path, s); });
}

bool under_hidden_folder(const std::filesystem::path& path) {
  return path.begin() != path.end() && *path.begin() == ".qor";
}

// 4 s for a file's first recheck, then twice as long each time, at most 60 s.
std::chrono::seconds recheck_delay(unsigned had) {
  // 0, 1, 2 and 3 earlier rechecks give 4, 8, 16 and 32 s. The next step would be 64 s, over the
  // limit, and returning here also keeps the shift small for large counts.
  if (had >= 4) return WatchLogic::kLongestRecheck;
  return std::min<std::chrono::seconds>(WatchLogic::kFirstRecheck * (1u << had),
                                        WatchLogic::kLongestRecheck);
}

}  // namespace

std::chrono::nanoseconds WatchLogic::missing_delay_for(std::uint64_t missing_after_secs) {
  using std::chrono::nanoseconds;
  // 64-bit nanoseconds hold about 9.2 billion seconds. Anything near that becomes the longest
  // duration instead of overflowing in the conversion below.
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000) - 1;
  if (missing_after_secs >= kMaxSecs) return nanoseconds::max();
  return std::chrono::seconds(missing_after_secs + 1);
}

void WatchLogic::event(const Paths& paths, bool hidden_removed, qor_clock::MonoTime now) {
  if (hidden_removed) hidden_gone = true;
  for (const auto& p : paths) {
    if (p.empty() || under_hidden_folder(p)) continue;
    pending.insert(p);
  }
  // Both times are set even when every path was skipped; poll clears them again after the quiet
  // time.
  if (!first_pending_at) first_pending_at = now;
  last_event_at = now;
}

void WatchLogic::watch_error(qor_clock::MonoTime now) {
  rescan_all = true;
  if (!first_pending_at) first_pending_at = now;
  last_event_at = now;
}

void WatchLogic::renames_waiting(bool waiting, qor_clock::MonoTime now) {
  if (!waiting) {
    rename_retry_at.reset();
  } else if (!rename_retry_at) {
    // Set only once per wait: repeated calls do not push the retry back, and after poll has used
    // it up the next call starts a new one.
    rename_retry_at = now.saturating_add(std::chrono::milliseconds(RENAME_RETRY_MS.load()));
  }
}

std::vector<Action> WatchLogic::poll(qor_clock::MonoTime now, std::uint64_t wall_ms) {
  std::vector<Action> actions;
  if (hidden_gone) {
    hidden_gone = false;
    actions.emplace_back(HiddenFolderGone{});
  }
  // Asked on every poll, even if a requested rescan wins below, because the schedule measures
  // sleep from the previous call.
  const auto reason = schedule.poll(now, wall_ms);
  if (rename_retry_at && now >= *rename_retry_at) {
    rename_retry_at.reset();
    actions.emplace_back(RetryRenames{});
  }

  std::set<std::filesystem::path> due;
  std::erase_if(rechecks, [&](auto& entry) {
    if (entry.first > now) return false;
    for (auto& p : entry.second) {
      // Must come before the move, which leaves p without a dependable value. From here on a scan
      // may schedule the path again.
      scheduled.erase(p);
      due.insert(std::move(p));
    }
    return true;
  });

  // Actions added earlier in this poll stay in the list and run before the rescan.
  auto full_scan = [&](RescanReason why) {
    // A whole scan covers the pending paths and the due rechecks.
    pending.clear();
    first_pending_at.reset();
    last_event_at.reset();
    actions.emplace_back(Rescan{why});
    return actions;
  };
  if (rescan_all) {
    rescan_all = false;
    return full_scan(RescanReason::Requested);
  }
  if (reason) return full_scan(*reason);

  if (!due.empty()) actions.emplace_back(Scan{Paths(due.begin(), due.end())});
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Quiet counts from the last event and overdue from the first, so a steady stream of events
  // cannot put the scan off for ever. Times are cut to whole seconds: 1.9 s counts as 1.
  const bool quiet =
      last_event_at && duration_cast<seconds>(now.saturating_since(*last_event_at)) >= kQuiet;
  const bool overdue = first_pending_at &&
                       duration_cast<seconds>(now.saturating_since(*first_pending_at)) >= kOverdue;
  if (!pending.empty() && (quiet || overdue)) {
    actions.emplace_back(Scan{Paths(pending.begin(), pending.end())});
    pending.clear();
    first_pending_at.reset();
    last_event_at.reset();
  } else if (pending.empty() && quiet) {
    first_pending_at.reset();
    last_event_at.reset();
  }
  return actions;
}

Unsettled WatchLogic::ran(const Action& action, const RunOutcome& outcome,
                          qor_clock::MonoTime now) {
  Unsettled u{.before = unsettled.size(), .after = unsettled.size()};
  // A scan of a large library may take minutes; the next poll must not
  // take that for a sleep and ask for yet another whole scan.
  schedule.busy_until(now);
  if (std::holds_alternative<RetryRenames>(action)) return u;
  if (std::holds_alternative<Rescan>(action)) schedule.last_rescan = now;

  // Paths that are gone are looked at once more after the missing delay. They are not counted as
  // unsettled.
  if (!outcome.gone.empty()) rechecks.emplace_back(now.saturating_add(missing_delay), outcome.gone);
  ScanScope scope;
  if (const auto* scan = std::get_if<Scan>(&action)) scope = scan->paths;
  if (outcome.ran) {
    u.gave_up = unsettled_left(scope, outcome.deferred, now);
  } else {
    scan_did_not_run(scope, now);
  }
  u.after = unsettled.size();

  using qor_applog::num;
  // Logged when files start to wait and when they are settled or given up, not at each recheck in
  // between.
  if (u.before == 0 && u.after > 0) {
    qor_applog::info(
        kLog, "files are left for the next scan: still being written, or held by another program",
        {num("waiting", u.after)});
  } else if (u.before > 0 && (u.gave_up > 0 || u.after == 0)) {
    qor_applog::info(kLog, "files that were left for the next scan are settled or given up",
                     {num("waiting", u.after), num("gave_up", u.gave_up)});
  }
  return u;
}

std::size_t WatchLogic::unsettled_left(const ScanScope& scope, const Paths& deferred,
                                       qor_clock::MonoTime now) {
  const std::set<std::filesystem::path> still(deferred.begin(), deferred.end());
  // A file in scope that was not deferred again has settled. Files out of scope keep their counts,
  // as this scan did not look at them.
  std::erase_if(unsettled, [&](const auto& entry) {
    return in_scope(entry.first, scope) && !still.contains(entry.first);
  });

  std::size_t gave_up = 0;
  // Grouped by the number of rechecks had, which orders them by delay.
  std::map<unsigned, Paths> groups;
  for (const auto& path : deferred) {
    // An event can get a file scanned before its recheck is due; the waiting recheck stands and
    // the count is not raised.
    if (scheduled.contains(path)) continue;
    auto it = unsettled.find(path);
    const unsigned had = it == unsettled.end() ? 0 : it->second;
    if (had + 1 > kMaxRechecks) {
      // Giving up forgets the count, so a later deferral of the same file starts again from zero.
      unsettled.erase(path);
      ++gave_up;
      continue;
    }
    unsettled[path] = had + 1;
    scheduled.insert(path);
    // From four rechecks on the delay is the same, so those files share one group.
    groups[std::min(had, 4u)].push_back(path);
  }
  for (auto& [had, paths] : groups)
    rechecks.emplace_back(now.saturating_add(recheck_delay(had)), std::move(paths));
  return gave_up;
}

// A scan that did not run says nothing about its files, so their counts stay as they are. Poll has
// already taken the due ones out of the schedule, and without a new entry here they would have no
// recheck left.
void WatchLogic::scan_did_not_run(const ScanScope& scope, qor_clock::MonoTime now) {
  Paths again;
  for (const auto& [path, had] : unsettled) {
    if (scheduled.contains(path) || !in_scope(path, scope)) continue;
    again.push_back(path);
  }
  if (again.empty()) return;
  scheduled.insert(again.begin(), again.end());
  rechecks.emplace_back(now.saturating_add(kFirstRecheck), std::move(again));
}

}  // namespace qor_library::watch
