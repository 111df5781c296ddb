/*
 * Read-only views of the record: entries by author, a summary of the newest place per author, and
 * diagnostics. Several results point into the chains and singles instead of copying them, so they
 * must not be kept across a change to the record.
 */
#include <algorithm>

#include "qor/record/family/record/record.hpp"

namespace qor_record::record {

std::span<const Entry> FamilyRecord::log(const DeviceId& author) const {
  auto it = chains_.find(author);
  if (it == chains_.end()) return {};
  return it->second;
}

std::vector<Entry> FamilyRecord::singles(const DeviceId& author) const {
  std::vector<Entry> out;
  if (auto it = singles_.find(author); it != singles_.end()) {
    for (const auto& [key, e] : it->second) out.push_back(e);
  }
  return out;
}

// Both ends are included, and without an upper end the range is open. Chain entries come first and
// singles after them, so the result as a whole need not be in sequence order.
std::vector<const Entry*> FamilyRecord::entries_between(const DeviceId& author, std::uint64_t from,
                                                        std::optional<std::uint64_t> to) const {
  const auto within = [&](std::uint64_t seq) { return seq >= from && (!to || seq <= *to); };
  std::vector<const Entry*> out;
  for (const auto& e : log(author)) {
    if (within(e.seq())) out.push_back(&e);
  }
  if (auto it = singles_.find(author); it != singles_.end()) {
    for (const auto& [key, e] : it->second) {
      if (within(e.seq())) out.push_back(&e);
    }
  }
  return out;
}

// Looks only through what the fold left out, so an entry the record does not hold also counts as
// applied.
bool FamilyRecord::is_applied(const Entry& e) const {
  return std::ranges::none_of(fold_.not_applied(),
                              [&](const fold::NotApplied& n) { return n.hash == e.hash(); });
}

std::vector<LogSummary> FamilyRecord::summary() const {
  std::map<DeviceId, LogSummary> by_author;
  for (const auto& [author, chain] : chains_) {
    if (!chain.empty()) by_author[author] = {author, chain.back().seq(), chain.back().hash()};
  }
  // A chain always wins over the same author's singles.
  for (const auto& [author, places] : singles_) {
    if (places.empty() || by_author.contains(author)) continue;
    // Places are ordered by sequence number first, so the last key is the highest single.
    const auto& [seq, hash] = places.rbegin()->first;
    by_author[author] = {author, seq, hash};
  }
  std::vector<LogSummary> out;
  out.reserve(by_author.size());
  for (auto& [author, s] : by_author) out.push_back(s);
  return out;
}

Diagnostics FamilyRecord::diagnostics() const {
  Diagnostics d;
  d.own_lost = own_lost_;
  d.forks = forks_;
  for (const auto& [key, h] : held_) {
    // held_ is sorted by author, so one author's entries are neighbours and fall into one summary.
    // Numbers 7 and 9, held since 300 and 200, give seq 7, count 2 and since 200; the reason is
    // that of 7.
    if (!d.held.empty() && d.held.back().author == h.author) {
      auto& s = d.held.back();
      ++s.count;
      s.since_ms = std::min(s.since_ms, h.since_ms);
    } else {
      d.held.push_back({h.author, h.seq, 1, h.reason, h.since_ms});
    }
  }
  for (const auto& n : fold_.not_applied()) {
    (n.reason == fold::NotApplied::Reason::no_rule ? d.unknown_types : d.not_applied).push_back(n);
  }
  d.rejected.assign(rejected_.begin(), rejected_.end());
  d.problems = problems_;
  d.full_logs = full_logs_;
  d.checkpoint_mismatch = false;
  return d;
}

}  // namespace qor_record::record
