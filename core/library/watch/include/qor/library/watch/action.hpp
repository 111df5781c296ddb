#pragma once
// What the folder watcher asks of the library, and what the library answers.
// The watcher scans nothing itself: it hands `Action`s to an `ActionSink`
// (the open library) and plans its rechecks from the `RunOutcome`.
//
// Paths are relative to the library folder, one component per folder, with
// the names as they are on disk (not necessarily UTF-8): the scan turns them
// into the index's text form.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor_library::watch {

using Paths = std::vector<std::filesystem::path>;

// Scan these paths (files or folders): sorted, without duplicates.
struct Scan {
  Paths paths;
  friend bool operator==(const Scan&, const Scan&) = default;
};

// Why the whole library is scanned. The numbers are the reasons' codes.
enum class RescanReason : std::uint8_t {
  First = 0,      // no rescan has run yet
  Wake = 1,       // the computer slept or the watcher's thread stalled
  Requested = 2,  // events were lost or the event facility failed
  Periodic = 3,   // the interval has passed since the last rescan
};

std::string_view to_string(RescanReason r);

struct Rescan {
  RescanReason reason = RescanReason::First;
  friend bool operator==(const Rescan&, const Rescan&) = default;
};

// The library's hidden folder was removed.
struct HiddenFolderGone {
  friend bool operator==(const HiddenFolderGone&, const HiddenFolderGone&) = default;
};

// Try again the folder renames that are waiting.
struct RetryRenames {
  friend bool operator==(const RetryRenames&, const RetryRenames&) = default;
};

using Action = std::variant<Scan, Rescan, HiddenFolderGone, RetryRenames>;

// One line for logs and test output, e.g. "Scan [a/x.jpg, b]" or "Rescan Wake".
std::string describe(const Action& a);

// What running an action found. An action that ran no scan (it failed, was
// skipped, or was no scan at all) has `ran` false and both lists empty.
struct RunOutcome {
  // Files the scan found gone: they are looked at again once they count as
  // missing.
  Paths gone{};
  // Files the scan left unread for now: still being written, or held by
  // another program.
  Paths deferred{};
  bool ran = false;
};

// The library's side. Both calls come from the watcher's thread, so a scan
// runs on that thread; the library takes its own locks.
class ActionSink {
 public:
  virtual ~ActionSink() = default;
  virtual RunOutcome run(const Action& action) = 0;
  // True while a folder rename is waiting to be retried.
  virtual bool rename_waiting() = 0;
};

}  // namespace qor_library::watch
