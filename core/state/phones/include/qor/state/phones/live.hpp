#pragma once
// What the page is shown of one phone: its last report of its own counts,
// the progress of its open backup session, and the counts as they stand
// while that session runs.

#include <cstdint>
#include <optional>

#include "qor/transfer/backup/backup_event.hpp"
#include "qor/transfer/msg/phone_stats.hpp"

namespace qor_state::phones {

using qor_transfer::msg::PhoneStats;

// A snapshot of one session's progress. Sums saturate.
struct Progress {
  std::optional<std::uint64_t> eta_s;
  std::uint64_t session = 0;
  std::uint64_t done_items = 0;   // stored + already_there + not_kept
  std::uint64_t total_items = 0;  // at least done_items
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;  // at least done_bytes
  std::uint64_t stored = 0;
  std::uint64_t already_there = 0;
  std::uint64_t not_kept = 0;

  // `elapsed_ms` is how long the session has been open, when known; the
  // estimate needs at least one whole second of it.
  static Progress of(std::uint64_t session, const qor_transfer::backup::Progress& counts,
                     std::optional<std::uint64_t> elapsed_ms);

  bool operator==(const Progress&) const = default;
};

// The seconds still needed at the pace so far: by bytes when some are done
// and more are expected, else by items the same way; none when neither
// tells, under one second elapsed, or when the answer does not fit.
std::optional<std::uint64_t> eta_seconds(std::uint64_t elapsed_ms, const Progress& p);

struct PhoneLive {
  // When a backup session of this phone last ended complete.
  std::optional<std::int64_t> last_backup_ms;
  // Photos of this phone the library holds, as last learned.
  std::optional<std::uint64_t> kept;
  std::optional<PhoneStats> stats;
  // The newest progress published for an open session.
  std::optional<Progress> progress;
  // The session that brought `stats`.
  std::uint64_t stats_session = 0;
  std::uint32_t open_sessions = 0;

  // The stats with what the running session of those stats has handled
  // moved from "to copy" to "stored" (or "not kept"); none without stats.
  std::optional<PhoneStats> shown_stats() const;

  bool operator==(const PhoneLive&) const = default;
};

}  // namespace qor_state::phones
