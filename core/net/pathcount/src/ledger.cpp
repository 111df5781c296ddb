/*
 * Adds sessions and bytes to one entry per device and UTC day, and sums those entries by day for
 * the log or by device for a report. All handles copied from one ledger work on the same `State`,
 * whose mutex guards the days, the contacts, the last logged day and the dirty flag. Recording a
 * session or bytes also stamps the contact time, sets the flag and drops days that fell out of the
 * window. `take_dirty` hands the flag over and clears it. Counters stop at their maximum and do
 * not wrap.
 */
#include "qor/net/pathcount/ledger.hpp"

#include <algorithm>
#include <limits>

#include "state.hpp"

namespace qor_net::pathcount {

DayCount& DayCount::operator+=(const DayCount& o) {
  sessions_direct = sat_add(sessions_direct, o.sessions_direct);
  sessions_relayed = sat_add(sessions_relayed, o.sessions_relayed);
  sessions_mixed = sat_add(sessions_mixed, o.sessions_mixed);
  direct_received = sat_add(direct_received, o.direct_received);
  direct_sent = sat_add(direct_sent, o.direct_sent);
  relayed_received = sat_add(relayed_received, o.relayed_received);
  relayed_sent = sat_add(relayed_sent, o.relayed_sent);
  return *this;
}

// With `newest` 100, `end` is 101 and the cutoff 71, so days 71 to 100 stay, 30 in all. In the
// first 29 days of the epoch the subtraction would wrap, hence the cutoff of 0.
void prune(DayMap& days, std::uint64_t newest) {
  const std::uint64_t end = sat_add(newest, 1);
  const std::uint64_t cutoff = end < kKeptDays ? 0 : end - kKeptDays;
  std::erase_if(days, [&](const auto& kv) { return kv.first.second < cutoff; });
}

PathLedger::PathLedger() : st_(std::make_shared<State>()) {}

void PathLedger::touch(const DeviceId& device, std::uint64_t wall_ms) {
  std::lock_guard lock(st_->mu);
  auto [it, added] = st_->contacts.try_emplace(device, wall_ms);
  // A repeat with the same time leaves the flag alone, so it causes no new write of the file.
  if (added || it->second != wall_ms) {
    it->second = wall_ms;
    st_->dirty = true;
  }
}

void PathLedger::end_session(const DeviceId& device, std::uint64_t wall_ms, PathKind kind) {
  const std::uint64_t today = utc_day(wall_ms);
  std::lock_guard lock(st_->mu);
  st_->contacts[device] = wall_ms;
  DayCount& c = st_->days[{device, today}];
  switch (kind) {
    case PathKind::direct: c.sessions_direct = sat_add(c.sessions_direct, 1); break;
    case PathKind::relayed: c.sessions_relayed = sat_add(c.sessions_relayed, 1); break;
    case PathKind::mixed: c.sessions_mixed = sat_add(c.sessions_mixed, 1); break;
  }
  st_->dirty = true;
  // The cutoff never passes `today`, so the entry just counted survives. If the clock went back,
  // entries for later days stay too.
  prune(st_->days, today);
}

void PathLedger::add_bytes(const DeviceId& device, std::uint64_t wall_ms, bool relayed,
                           std::uint64_t received, std::uint64_t sent) {
  // Idle samples are the common case: they must not contend for the lock.
  if (received == 0 && sent == 0) return;
  const std::uint64_t today = utc_day(wall_ms);
  std::lock_guard lock(st_->mu);
  st_->contacts[device] = wall_ms;
  DayCount& c = st_->days[{device, today}];
  if (relayed) {
    c.relayed_received = sat_add(c.relayed_received, received);
    c.relayed_sent = sat_add(c.relayed_sent, sent);
  } else {
    c.direct_received = sat_add(c.direct_received, received);
    c.direct_sent = sat_add(c.direct_sent, sent);
  }
  st_->dirty = true;
  prune(st_->days, today);
}

std::optional<std::uint64_t> PathLedger::last_contact(const DeviceId& device) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->contacts.find(device);
  if (it == st_->contacts.end()) return std::nullopt;
  return it->second;
}

bool PathLedger::take_dirty() {
  std::lock_guard lock(st_->mu);
  // Read and cleared under one lock, so a change made by another thread shows up either in this
  // answer or in the next.
  return std::exchange(st_->dirty, false);
}

std::optional<std::pair<std::uint64_t, DayCount>> PathLedger::take_day_to_log(
    std::uint64_t wall_ms) {
  // On day 0 the subtraction below would wrap to the largest number.
  if (wall_ms < kDayMs) return std::nullopt;
  const std::uint64_t yesterday = utc_day(wall_ms) - 1;
  std::lock_guard lock(st_->mu);
  // The comparison is "at or after", so a clock set back does not bring out an earlier day again.
  // A day without traffic still counts as taken and comes back as zeros.
  if (st_->last_logged_day && *st_->last_logged_day >= yesterday) return std::nullopt;
  st_->last_logged_day = yesterday;
  DayCount sum;
  for (const auto& [key, c] : st_->days) {
    if (key.second == yesterday) sum += c;
  }
  return std::pair{yesterday, sum};
}

std::vector<std::pair<DeviceId, DayCount>> PathLedger::totals_by_device(std::uint64_t wall_ms,
                                                                        std::uint64_t days) const {
  const std::uint64_t today = utc_day(wall_ms);
  const std::uint64_t end = sat_add(today, 1);
  // For 7 days with `today` at 100, `first` is 101 - 7 = 94, which gives days 94 to 100. With 0
  // days, `first` lies after `today` and nothing matches.
  const std::uint64_t first = days > end ? 0 : end - days;
  std::vector<std::pair<DeviceId, DayCount>> out;
  std::lock_guard lock(st_->mu);
  for (const auto& [key, c] : st_->days) {
    if (key.second < first || key.second > today) continue;
    // The map is ordered by device first, so a device's days are neighbours and a look at the last
    // sum is enough.
    if (out.empty() || out.back().first != key.first) out.emplace_back(key.first, DayCount{});
    out.back().second += c;
  }
  return out;
}

void PathLedger::merge(const PathLedger& other) {
  // Two handles can share one state; adding it to itself would double every counter.
  if (other.st_ == st_) return;
  DayMap days;
  std::optional<std::uint64_t> logged;
  std::map<DeviceId, std::uint64_t> contacts;
  {
    std::lock_guard lock(other.st_->mu);
    days = other.st_->days;
  }
  {
    std::lock_guard lock(other.st_->mu);
    logged = other.st_->last_logged_day;
  }
  {
    std::lock_guard lock(other.st_->mu);
    contacts = other.st_->contacts;
  }
  // The other ledger's lock is released by now, so two ledgers merged into each other at the same
  // time cannot deadlock.
  std::lock_guard lock(st_->mu);
  for (const auto& [device, ms] : contacts) st_->contacts.try_emplace(device, ms);
  for (const auto& [key, c] : days) st_->days[key] += c;
  // An unset day is earlier than any set one.
  if (logged && (!st_->last_logged_day || *logged > *st_->last_logged_day))
    st_->last_logged_day = logged;
  st_->dirty = true;
  if (!st_->days.empty()) {
    // The last key belongs to the last device, not to the latest day, so the newest day has to be
    // searched for.
    const auto newest = std::max_element(
        st_->days.begin(), st_->days.end(),
        [](const auto& a, const auto& b) { return a.first.second < b.first.second; });
    prune(st_->days, newest->first.second);
  }
}

DayMap PathLedger::days() const {
  std::lock_guard lock(st_->mu);
  return st_->days;
}

std::map<DeviceId, std::uint64_t> PathLedger::contacts() const {
  std::lock_guard lock(st_->mu);
  return st_->contacts;
}

std::optional<std::uint64_t> PathLedger::last_logged_day() const {
  std::lock_guard lock(st_->mu);
  return st_->last_logged_day;
}

}  // namespace qor_net::pathcount
