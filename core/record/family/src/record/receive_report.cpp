/*
 * Sums up several receive passes in one report and limits how far ahead an entry's clock may run.
 * Merging only appends places, so one place can be listed as held twice, or as both held and
 * stored, until tidy is called.
 */
#include "qor/record/family/record/receive_report.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace qor_record::record {

// Saturates instead of wrapping: a wrapped sum would be a tiny limit that nearly every clock
// exceeds.
std::uint64_t ahead_limit(std::uint64_t now_ms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return now_ms > kMax - kAheadLimitMs ? kMax : now_ms + kAheadLimitMs;
}

void ReceiveReport::merge(ReceiveReport other) {
  stored.insert(stored.end(), other.stored.begin(), other.stored.end());
  held.insert(held.end(), other.held.begin(), other.held.end());
  already_had += other.already_had;
  // The value already here wins, so merging in order of receipt keeps the earliest.
  if (!first_rejection) first_rejection = std::move(other.first_rejection);
  if (!unchained) unchained = other.unchained;
  if (!log_full) log_full = other.log_full;
  forks.insert(forks.end(), other.forks.begin(), other.forks.end());
  tagged += other.tagged;
  turned_away += other.turned_away;
  if (!error) error = std::move(other.error);
}

void ReceiveReport::tidy() {
  std::map<std::pair<ids::DeviceId, std::uint64_t>, HoldReason> last;
  // A later reason for the same place replaces the earlier one.
  for (const auto& h : held) last[{h.author, h.seq}] = h.reason;
  std::set<std::pair<ids::DeviceId, std::uint64_t>> done(stored.begin(), stored.end());
  held.clear();
  for (const auto& [key, reason] : last) {
    if (!done.contains(key)) held.push_back(HeldItem{key.first, key.second, reason});
  }
}

bool ReceiveReport::empty() const { return *this == ReceiveReport{}; }

}  // namespace qor_record::record
