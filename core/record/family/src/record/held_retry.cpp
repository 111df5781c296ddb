// Held entries are tried again after every receive that stored entries of
// their author and at the start of every exchange with a peer. An entry
// that still cannot be placed comes straight back, keeping the time it was
// first held.

#include <map>
#include <set>

#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_record::record {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Bytes a newer version wrote never read in this program. Tried again at
// the front of a batch they would end it and hold everything behind them
// as newer_app, so one such entry (any peer can send one, unsigned, at any
// seq) would keep the author's gaps from ever filling.
bool unreadable_here(const SharedBytes& bytes) {
  auto e = Entry::decode(*bytes);
  return !e && e.error().kind() == entry::DecodeError::Kind::newer_version;
}

}  // namespace

void FamilyRecord::hold_rest(const DeviceId& author, std::span<const SharedBytes> rest,
                             std::uint64_t first_seq, HoldReason reason, std::uint64_t now_ms,
                             const std::optional<DeviceId>& from, ReceiveReport& report) {
  for (std::size_t k = 0; k < rest.size(); ++k) {
    std::uint64_t seq = saturating_add(first_seq, k);
    auto e = Entry::decode(*rest[k]);
    if (e) {
      // Only what its author signed is kept: otherwise anyone could fill
      // the held entries in any author's name.
      std::optional<entry::Check> failed;
      if (e->family() != identity_.family) {
        failed = entry::Check::other_family;
      } else if (e->author() != author) {
        failed = entry::Check::other_author;
      } else if (!e->signature_valid()) {
        failed = entry::Check::signature;
      }
      if (failed) {
        refuse(report, author, &*e, *failed, from, now_ms);
        return;
      }
      seq = e->seq();
    } else if (e.error().kind() == entry::DecodeError::Kind::newer_version && e.error().seq()) {
      seq = *e.error().seq();
    } else {
      refuse(report, author, nullptr, e.error().check().value_or(entry::Check::malformed), from,
             now_ms);
      return;
    }
    if (!hold(author, seq, rest[k], reason, now_ms, from)) {
      ++report.turned_away;
      continue;
    }
    report.held.push_back(HeldItem{author, seq, reason});
  }
}

std::size_t FamilyRecord::placed_count(const DeviceId& author) const {
  std::size_t n = 0;
  if (auto c = chains_.find(author); c != chains_.end()) n += c->second.size();
  if (auto s = singles_.find(author); s != singles_.end()) n += s->second.size();
  return n;
}

ReceiveReport FamilyRecord::retry_held_of(const DeviceId& author, std::uint64_t now_ms) {
  ReceiveReport result;
  for (;;) {
    std::vector<HeldEntry> taken;
    for (auto it = held_.lower_bound({author, 0});
         it != held_.end() && it->first.first == author;) {
      if (unreadable_here(it->second.bytes)) {
        ++it;
        continue;
      }
      taken.push_back(std::move(it->second));
      it = held_.erase(it);
    }
    if (taken.empty()) return result;

    const std::size_t before = placed_count(author);
    std::map<Hash32, std::uint64_t> first_held;
    std::vector<SharedBytes> batch;
    batch.reserve(taken.size());
    for (const HeldEntry& h : taken) {
      first_held.emplace(crypto::blake3_256(*h.bytes), h.since_ms);
      batch.push_back(h.bytes);
    }
    ReceiveReport pass = identity_.phone_mode && author != identity_.me
                             ? receive_singles(author, batch, taken.front().from, now_ms)
                             : receive_full(author, batch, taken.front().from, now_ms);
    for (auto it = held_.lower_bound({author, 0}); it != held_.end() && it->first.first == author;
         ++it) {
      auto noted = first_held.find(crypto::blake3_256(*it->second.bytes));
      if (noted != first_held.end())
        it->second.since_ms = std::min(it->second.since_ms, noted->second);
    }
    result.merge(std::move(pass));
    if (placed_count(author) == before) return result;
  }
}

ReceiveReport FamilyRecord::recheck_held(std::uint64_t now_ms) {
  std::set<DeviceId> authors;
  for (const auto& [key, h] : held_) authors.insert(key.first);
  ReceiveReport report;
  for (const DeviceId& author : authors) report.merge(retry_held_of(author, now_ms));
  report.tidy();
  return report;
}

}  // namespace qor_record::record
