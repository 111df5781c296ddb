// The mass-change guard. Its lock is always taken before the writer, never
// the other way round; the tracked count is read before the guard's lock
// so that a scan never holds both while it counts.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "inner.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/reports.hpp"

namespace qor_library::core {

namespace {

// An event counts while it is younger than this many milliseconds.
constexpr std::int64_t kWindowMs = 3'600'001;
constexpr std::uint64_t kSmallestTrip = 20;
constexpr std::uint64_t kTripsAnywhere = 500;
constexpr std::size_t kExamples = 5;

std::int64_t now_ms(const qor_clock::Clock& clock) {
  const std::uint64_t wall = clock.wall_ms();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(wall, kMax));
}

void prune(MassGuard& guard, std::int64_t now) {
  std::erase_if(guard.events, [now](const auto& event) {
    // Wrapping subtraction: an event stamped later than now stays.
    const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                               static_cast<std::uint64_t>(event.first));
    return age >= kWindowMs;
  });
}

bool trips(std::uint64_t total, std::uint64_t tracked) {
  if (total < kSmallestTrip) return false;
  const auto share = static_cast<std::uint64_t>(static_cast<double>(tracked) * 0.05);
  return total > kTripsAnywhere || total > share;
}

}  // namespace

Result<void> Library::note_changes(std::uint64_t count,
                                   std::span<const std::string> examples) const {
  // A scan without changes leaves the guard and the index alone.
  if (count == 0) return {};
  const std::int64_t now = now_ms(*inner_->config.clock);
  Result<std::uint64_t> tracked =
      with_index([](qor_library::index::Index& ix) { return ix.count_tracked_files(); });
  if (!tracked) return std::unexpected(tracked.error());

  std::lock_guard guard_lock(inner_->mass_guard_mu);
  MassGuard& guard = inner_->mass_guard;
  prune(guard, now);
  if (guard.events.empty() && !guard.tripped) guard.examples.clear();
  guard.events.emplace_back(now, count);
  prune(guard, now);
  if (!guard.tripped) {
    for (const std::string& path : examples) {
      if (guard.examples.size() >= kExamples) break;
      guard.examples.push_back(path);
    }
  }
  std::uint64_t total = 0;
  for (const auto& event : guard.events) {
    total = event.second > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + event.second;
  }
  if (guard.tripped || !trips(total, *tracked)) return {};

  guard.tripped = true;
  guard.changed = std::min(*tracked, total);
  guard.tracked = *tracked;
  auto added = with_index([now](qor_library::index::Index& ix) {
    return ix.add_report(qor_library::index::report_kind::kMassChange, std::nullopt, std::nullopt,
                         now);
  });
  if (!added) return std::unexpected(added.error());
  return {};
}

std::optional<MassChangeTrip> Library::mass_change_trip() const {
  std::lock_guard guard_lock(inner_->mass_guard_mu);
  const MassGuard& guard = inner_->mass_guard;
  if (!guard.tripped) return std::nullopt;
  return MassChangeTrip{guard.examples, guard.changed, guard.tracked};
}

bool Library::mass_change_paused() const {
  std::lock_guard guard_lock(inner_->mass_guard_mu);
  return inner_->mass_guard.tripped;
}

Result<void> Library::confirm_mass_change() const {
  const std::int64_t now = now_ms(*inner_->config.clock);
  std::lock_guard guard_lock(inner_->mass_guard_mu);
  inner_->mass_guard = MassGuard{};
  // Each answer stands alone: a failure part-way leaves the rest open, and
  // a later open starts tripped from them.
  return with_index([now](qor_library::index::Index& ix) -> Result<void> {
    auto open = ix.open_reports(qor_library::index::report_kind::kMassChange);
    if (!open) return std::unexpected(open.error());
    for (const qor_library::index::ReportRow& report : *open) {
      auto stmt =
          ix.conn().prepare("UPDATE reports SET answered_ms = ?2, answer = ?3 WHERE id = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto r = stmt->bind_i64(1, report.id); !r) return r;
      if (auto r = stmt->bind_i64(2, now); !r) return r;
      if (auto r = stmt->bind_i64(3, qor_library::index::report_answer::kCameBack); !r) return r;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
}

}  // namespace qor_library::core
