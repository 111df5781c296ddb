// Taking in a peer's batch: the chain receive, then, for another author,
// the membership entries that wait for a gap become singles so that the
// record knows who belongs to the family before the whole chain arrived;
// then whatever waited for this author is tried again.

#include <algorithm>
#include <set>

#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::record {

namespace {

template <class Range>
std::vector<SharedBytes> share(const Range& entries) {
  std::vector<SharedBytes> out;
  out.reserve(std::size(entries));
  for (const auto& bytes : entries) {
    out.push_back(
        std::make_shared<const std::vector<std::uint8_t>>(std::begin(bytes), std::end(bytes)));
  }
  return out;
}

}  // namespace

ReceiveReport FamilyRecord::receive(const DeviceId& author,
                                    std::span<const std::vector<std::uint8_t>> entries,
                                    const std::optional<DeviceId>& from, std::uint64_t now_ms) {
  return receive_shared(author, share(entries), from, now_ms);
}

ReceiveReport FamilyRecord::receive(const DeviceId& author,
                                    std::span<const std::span<const std::uint8_t>> entries,
                                    const std::optional<DeviceId>& from, std::uint64_t now_ms) {
  return receive_shared(author, share(entries), from, now_ms);
}

ReceiveReport FamilyRecord::receive_shared(const DeviceId& author,
                                           const std::vector<SharedBytes>& entries,
                                           const std::optional<DeviceId>& from,
                                           std::uint64_t now_ms) {
  ReceiveReport report = identity_.phone_mode && author != identity_.me
                             ? receive_singles(author, entries, from, now_ms)
                             : receive_full(author, entries, from, now_ms);
  if (!report.stored.empty()) {
    report.merge(retry_held_of(author, now_ms));
    report.tidy();
  }
  return report;
}

ReceiveReport FamilyRecord::receive_full(const DeviceId& author,
                                         std::span<const SharedBytes> entries,
                                         const std::optional<DeviceId>& from,
                                         std::uint64_t now_ms) {
  ReceiveReport report = receive_chain(author, entries, from, now_ms);
  if (author == identity_.me) return report;

  std::set<std::uint64_t> gaps;
  for (const HeldItem& h : report.held) {
    if (h.author == author && h.reason == HoldReason::gap) gaps.insert(h.seq);
  }
  if (!gaps.empty()) {
    std::set<std::uint64_t> taken;
    for (const SharedBytes& bytes : entries) {
      auto e = Entry::decode(*bytes);
      if (!e || !gaps.contains(e->seq()) || !body::code::is_membership(e->type())) continue;
      ReceiveReport single =
          receive_singles(author, std::span<const SharedBytes>(&bytes, 1), from, now_ms);
      auto held = held_.find({author, e->seq()});
      if (held != held_.end() && held->second.reason == HoldReason::gap && held->second.bytes &&
          *held->second.bytes == *bytes) {
        held_.erase(held);
      }
      taken.insert(e->seq());
      report.merge(std::move(single));
    }
    std::erase_if(report.held, [&](const HeldItem& h) {
      return h.author == author && h.reason == HoldReason::gap && taken.contains(h.seq);
    });
  }
  chain_singles(author, from, now_ms, report);
  return report;
}

void FamilyRecord::reject(Rejected r) {
  if (rejected_.size() >= kRejectedKept) rejected_.pop_front();
  rejected_.push_back(std::move(r));
}

void FamilyRecord::refuse(ReceiveReport& report, const DeviceId& author, const Entry* e,
                          entry::Check check, const std::optional<DeviceId>& from,
                          std::uint64_t now_ms) {
  Rejected r;
  if (e) {
    r.seq = e->seq();
    r.hash = e->hash();
  }
  r.author = author;
  r.at_ms = now_ms;
  r.from = from;
  r.check = check;
  reject(r);
  if (!report.first_rejection) report.first_rejection = std::move(r);
}

void FamilyRecord::note_peer_has_own_seq(const DeviceId& peer, std::uint64_t count,
                                         std::uint64_t now_ms) {
  note_peer_has_own_seq(count, now_ms);
  if (!own_lost_) return;
  std::uint64_t& reported = own_lost_reports_[peer];
  reported = std::max(reported, count);
  release_own_log_if_nobody_holds_it();
  keep_own_lost();
}

// A device alone in its family has nobody to wait for: it goes on from the
// entries it kept. A record whose kept entries do not even make this device
// a member waits, and so does one that holds own entries it cannot read.
void FamilyRecord::release_own_log_if_nobody_holds_it() {
  if (!own_lost_ || own_lost_->peer_seq > own_lost_->lost_from_seq) return;
  const auto members = state().members();
  if (std::ranges::find(members, identity_.me) == members.end()) return;
  // Own entries kept unread (a newer version wrote them) are not lost.
  for (const auto& [key, held] : held_) {
    if (held.author == identity_.me) return;
  }
  // The state is folded without the lost entries, which may be the ones that
  // added other devices: entries or tags kept from a device it does not
  // count as a member show that the family had more than it now knows.
  const auto unknown = [&](const DeviceId& d) {
    return d != identity_.me && std::ranges::find(members, d) == members.end() &&
           !is_family_root(d);
  };
  for (const auto& [author, chain] : chains_) {
    if (!chain.empty() && unknown(author)) return;
  }
  for (const auto& [author, singles] : singles_) {
    if (!singles.empty() && unknown(author)) return;
  }
  for (const auto& [key, held] : held_) {
    if (unknown(held.author)) return;
  }
  for (const auto& [device, tags] : tags_) {
    if (!tags.empty() && unknown(device)) return;
  }
  for (const DeviceId& member : members) {
    if (member == identity_.me) continue;
    auto it = own_lost_reports_.find(member);
    if (it == own_lost_reports_.end() || it->second >= own_lost_->lost_from_seq) return;
  }
  own_lost_.reset();
  own_lost_reports_.clear();
}

void FamilyRecord::note_peer_has_own_seq(std::uint64_t count, std::uint64_t now_ms) {
  auto it = chains_.find(identity_.me);
  const std::uint64_t last =
      it == chains_.end() || it->second.empty() ? 0 : it->second.back().seq();
  if (count <= last) return;
  if (!own_lost_) {
    own_lost_ = OwnLost{last + 1, count, now_ms};
    own_lost_reports_.clear();
  } else {
    own_lost_->peer_seq = std::max(own_lost_->peer_seq, count);
  }
  keep_own_lost();
}

bool FamilyRecord::continue_without_lost() {
  if (!own_lost_) return false;
  own_lost_.reset();
  own_lost_reports_.clear();
  keep_own_lost();
  return true;
}

void FamilyRecord::keep_own_lost() {
  std::optional<store::OwnLostNote> note;
  if (own_lost_) note = store::OwnLostNote{*own_lost_, own_lost_reports_};
  if (note == own_lost_kept_) return;
  if (storage_->put_own_lost(identity_.family, note)) own_lost_kept_ = std::move(note);
}

}  // namespace qor_record::record
