// The chain receive: one batch of one author's entries checked, entry by
// entry, against a working copy of the author's chain. Refusals and held
// entries are recorded as they happen; the chain, the lost branches, the
// fork list and the state change only after the storage took the result,
// so a storage failure leaves them exactly as they were.

#include <algorithm>
#include <map>

#include "qor/record/family/record/record.hpp"
#include "qor/record/family/record/rivals.hpp"
#include "qor/record/formats/checked.hpp"
#include "qor/record/formats/logfile.hpp"

namespace qor_record::record {

using entry::Check;

namespace {

std::uint64_t framed(const Entry& e) { return logfile::kFrameLengthSize + e.bytes().size(); }

std::uint64_t log_size(std::span<const Entry> entries) {
  std::uint64_t size = logfile::kHeaderSize;
  for (const Entry& e : entries) size += framed(e);
  return size;
}

bool links_to(const Entry& e, const Entry& before) {
  return e.prev() && *e.prev() == before.hash();
}

}  // namespace

struct FamilyRecord::ChainBatch {
  enum class Next { go_on, end };
  enum class Follow { none, fresh, kept };

  FamilyRecord& rec;
  const DeviceId& author;
  std::span<const SharedBytes> batch;
  // Each entry of the batch decoded, and the signatures the checks will
  // ask for checked, ahead and on every processor.
  std::vector<entry::CheckedBytes> checked;
  const std::optional<DeviceId>& from;
  std::uint64_t now_ms;
  std::uint64_t limit = ahead_limit(now_ms);
  ReceiveReport report;

  // The author's chain as it was before the batch (the record's own, not
  // a copy: it changes only after storing), of which the first `have`
  // entries stay; a won fork cuts `have` back.
  std::span<const Entry> base;
  std::size_t have = 0;
  std::vector<Entry> accepted;
  std::uint64_t size = 0;

  bool fork_settled = false;
  std::optional<LostBranch> displaced;
  std::vector<LostBranch> fresh_branches;
  std::map<std::size_t, std::vector<Entry>> additions;  // by place in the record's lost branches
  Follow follow = Follow::none;
  std::size_t follow_index = 0;

  // The most this author's log may hold: a key the family does not know
  // as a device gets little room.
  std::uint64_t cap = kLogCap;

  ChainBatch(FamilyRecord& r, const DeviceId& a, std::span<const SharedBytes> b,
             const std::optional<DeviceId>& f, std::uint64_t now)
      : rec(r), author(a), batch(b), from(f), now_ms(now) {
    if (!rec.known_author(author)) cap = kStrangerLogCap;
    if (auto it = rec.chains_.find(author); it != rec.chains_.end()) base = it->second;
    have = base.size();
    size = log_size(base);
    check_ahead();
  }

  // An entry the chain already holds is only counted, and one of another
  // family or author refused before its signature matters: those are not
  // checked ahead, and should a step still ask, it checks on this thread.
  void check_ahead() {
    std::vector<std::span<const std::uint8_t>> frames;
    frames.reserve(batch.size());
    for (const SharedBytes& b : batch) frames.emplace_back(*b);
    checked = entry::decode_checked(frames, [this](const Entry& e) {
      if (e.family() != rec.identity_.family || e.author() != author) return false;
      return e.seq() == 0 || e.seq() > base.size() || base[e.seq() - 1].hash() != e.hash();
    });
  }

  bool signed_ok(std::size_t i) {
    auto& c = checked[i];
    if (!c.signed_ok) c.signed_ok = (*c.decoded)->signature_valid();
    return *c.signed_ok;
  }

  std::uint64_t head_seq() const { return have + accepted.size(); }
  const Entry* head() const {
    if (!accepted.empty()) return &accepted.back();
    return have == 0 ? nullptr : &base[have - 1];
  }
  // The working chain's entry at `seq` (1 to the head's seq).
  const Entry& at(std::uint64_t seq) const {
    return seq <= have ? base[seq - 1] : accepted[seq - have - 1];
  }

  void refuse(const Entry* e, Check check) { rec.refuse(report, author, e, check, from, now_ms); }

  Next hold_from(std::size_t i, std::uint64_t first_seq, HoldReason reason) {
    rec.hold_rest(author, batch.subspan(i), first_seq, reason, now_ms, from, report);
    return Next::end;
  }

  Next unlinked(std::size_t i, const Entry& e) {
    if (signed_ok(i)) {
      report.unchained = std::pair{author, e.seq()};
    } else {
      refuse(&e, Check::signature);
    }
    return Next::end;
  }

  // The first kept lost branch of this author whose last entry is the one
  // `e` names as its predecessor.
  std::optional<std::size_t> branch_ending_before(const Entry& e) const {
    if (!e.prev()) return std::nullopt;
    for (std::size_t k = 0; k < rec.lost_branches_.size(); ++k) {
      const LostBranch& b = rec.lost_branches_[k];
      if (b.author != author || b.entries.empty()) continue;
      const Entry& last = b.entries.back();
      if (last.seq() + 1 == e.seq() && last.hash() == *e.prev()) return k;
    }
    return std::nullopt;
  }

  // Extends a kept branch when the entry continues one; nullopt when none
  // does.
  std::optional<Next> try_kept_branch(std::size_t i, const Entry& e) {
    auto k = branch_ending_before(e);
    if (!k) return std::nullopt;
    if (!accept_branch_entry(rec.lost_branches_, e, now_ms, [&] { return signed_ok(i); }))
      return Next::end;
    additions[*k].push_back(e);
    follow = Follow::kept;
    follow_index = *k;
    return Next::go_on;
  }

  const Entry& branch_tail() const {
    if (follow == Follow::fresh) return fresh_branches[follow_index].entries.back();
    auto it = additions.find(follow_index);
    if (it != additions.end() && !it->second.empty()) return it->second.back();
    return rec.lost_branches_[follow_index].entries.back();
  }

  Next on_branch(std::size_t i, const Entry& e) {
    const Entry& tail = branch_tail();
    if (e.seq() <= tail.seq()) {
      ++report.already_had;
      return Next::go_on;
    }
    if (e.seq() != tail.seq() + 1 || !links_to(e, tail)) return Next::end;
    if (e.hlc().wall_ms < hlc::kClockFloorMs || e.hlc() <= tail.hlc()) {
      refuse(&e, Check::clock);
      return Next::end;
    }
    if (e.hlc().wall_ms > limit) return hold_from(i, e.seq(), HoldReason::clock_ahead);
    if (!signed_ok(i)) {
      refuse(&e, Check::signature);
      return Next::end;
    }
    if (follow == Follow::fresh) {
      fresh_branches[follow_index].entries.push_back(e);
    } else {
      additions[follow_index].push_back(e);
    }
    return Next::go_on;
  }

  // Two valid entries claim one place: the family's genesis wins at seq 1,
  // otherwise the smaller hash, so every device keeps the same one.
  Next fork(std::size_t i, const Entry& e) {
    const std::uint64_t s = e.seq();
    const Entry* parent = s > 1 ? &at(s - 1) : nullptr;
    const bool links = parent ? links_to(e, *parent) : !e.prev();
    // Only an entry stored before this batch is contested; one fork per batch.
    if (fork_settled || !links || s > have) return unlinked(i, e);
    if (e.hlc().wall_ms < hlc::kClockFloorMs || (parent && e.hlc() <= parent->hlc())) {
      refuse(&e, Check::clock);
      return Next::end;
    }
    if (e.hlc().wall_ms > limit) return hold_from(i, s, HoldReason::clock_ahead);
    if (!signed_ok(i)) {
      refuse(&e, Check::signature);
      return Next::end;
    }
    const Entry& contested = base[s - 1];
    const bool received_wins = rival_wins(s, e.hash(), contested.hash(), rec.identity_.genesis);
    const Hash32& kept = received_wins ? e.hash() : contested.hash();
    const Hash32& lost = received_wins ? contested.hash() : e.hash();
    report.forks.push_back(ForkReport{author, kept, lost, s, now_ms});
    fork_settled = true;

    std::optional<Hash32> prev;
    if (parent) prev = parent->hash();
    if (!received_wins) {
      fresh_branches.push_back(LostBranch{{e}, author, s, prev});
      follow = Follow::fresh;
      follow_index = fresh_branches.size() - 1;
      return Next::go_on;
    }
    LostBranch tail{{}, author, s, prev};
    const auto stays = base.first(have);
    tail.entries.assign(stays.begin() + static_cast<std::ptrdiff_t>(s - 1), stays.end());
    tail.entries.insert(tail.entries.end(), accepted.begin(), accepted.end());
    displaced = std::move(tail);
    have = s - 1;
    accepted.assign(1, e);
    size = log_size(base.first(have)) + framed(e);
    return Next::go_on;
  }

  Next behind(std::size_t i, const Entry& e) {
    if (at(e.seq()).hash() == e.hash()) {
      ++report.already_had;
      return Next::go_on;
    }
    for (std::size_t k = 0; k < rec.lost_branches_.size(); ++k) {
      const LostBranch& b = rec.lost_branches_[k];
      if (b.author != author || e.seq() < b.first_seq || e.seq() - b.first_seq >= b.entries.size())
        continue;
      if (b.entries[e.seq() - b.first_seq].hash() != e.hash()) continue;
      ++report.already_had;
      follow = Follow::kept;
      follow_index = k;
      return Next::go_on;
    }
    return fork(i, e);
  }

  Next step(std::size_t i) {
    auto& decoded = *checked[i].decoded;
    if (!decoded) {
      const auto& err = decoded.error();
      if (err.kind() == entry::DecodeError::Kind::newer_version) {
        return hold_from(i, err.seq().value_or(head_seq() + 1), HoldReason::newer_app);
      }
      refuse(nullptr, err.check().value_or(Check::malformed));
      return Next::end;
    }
    const Entry& e = *decoded;
    if (e.family() != rec.identity_.family) {
      refuse(&e, Check::other_family);
      return Next::end;
    }
    if (e.author() != author) {
      refuse(&e, Check::other_author);
      return Next::end;
    }
    if (follow != Follow::none) return on_branch(i, e);

    const std::uint64_t hs = head_seq();
    if (e.seq() <= hs) return behind(i, e);
    if (e.seq() > hs + 1) {
      if (auto n = try_kept_branch(i, e)) return *n;
      return hold_from(i, e.seq(), HoldReason::gap);
    }
    const Entry* h = head();
    if (h ? !links_to(e, *h) : e.prev().has_value()) {
      if (auto n = try_kept_branch(i, e)) return *n;
      return unlinked(i, e);
    }
    if (e.hlc().wall_ms < hlc::kClockFloorMs || (h && e.hlc() <= h->hlc())) {
      refuse(&e, Check::clock);
      return Next::end;
    }
    if (e.hlc().wall_ms > limit) return hold_from(i, e.seq(), HoldReason::clock_ahead);
    if (!signed_ok(i)) {
      refuse(&e, Check::signature);
      return Next::end;
    }
    if (size + framed(e) > cap) {
      if (cap < kLogCap) {
        report.turned_away += batch.size() - i;
        return Next::end;
      }
      report.log_full = author;
      if (std::ranges::find(rec.full_logs_, author) == rec.full_logs_.end())
        rec.full_logs_.push_back(author);
      return Next::end;
    }
    size += framed(e);
    accepted.push_back(e);
    return Next::go_on;
  }

  // Everything to the storage first; the first failure stops it and the
  // record's chains, branches and state stay as they were.
  bool store() {
    store::LogStorage& st = *rec.storage_;
    const FamilyId& family = rec.identity_.family;
    auto failed = [&](const store::Done& done) {
      if (done) return false;
      report.error = done.error();
      report.forks.clear();
      return true;
    };
    if (displaced && failed(st.put_branch(family, *displaced))) return false;
    for (const LostBranch& b : fresh_branches) {
      if (failed(st.put_branch(family, b))) return false;
    }
    for (const auto& [k, more] : additions) {
      LostBranch whole = rec.lost_branches_[k];
      whole.entries.insert(whole.entries.end(), more.begin(), more.end());
      if (failed(st.put_branch(family, whole))) return false;
    }
    if (displaced) {
      const auto stays = base.first(have);
      std::vector<Entry> log(stays.begin(), stays.end());
      log.insert(log.end(), accepted.begin(), accepted.end());
      if (failed(st.replace(family, author, log))) return false;
    } else if (!accepted.empty()) {
      if (failed(st.append(family, author, accepted))) return false;
    }
    return true;
  }

  void commit() {
    // Entries of a lost branch are off the chain: singles naming them
    // must be settled again.
    if (displaced || !fresh_branches.empty() || !additions.empty()) rec.book_.unsettle(author);
    for (auto& [k, more] : additions) {
      auto& entries = rec.lost_branches_[k].entries;
      entries.insert(entries.end(), more.begin(), more.end());
    }
    for (LostBranch& b : fresh_branches) rec.lost_branches_.push_back(std::move(b));
    rec.forks_.insert(rec.forks_.end(), report.forks.begin(), report.forks.end());
    for (const Entry& e : accepted) {
      rec.latest_hlc_ = std::max(rec.latest_hlc_, e.hlc());
      report.stored.emplace_back(author, e.seq());
      auto held = rec.held_.find({author, e.seq()});
      if (held != rec.held_.end() && held->second.bytes &&
          std::ranges::equal(*held->second.bytes, e.bytes())) {
        rec.held_.erase(held);
      }
    }
    if (displaced) {
      rec.lost_branches_.push_back(std::move(*displaced));
      const auto stays = base.first(have);
      std::vector<Entry> chain(stays.begin(), stays.end());
      chain.insert(chain.end(), accepted.begin(), accepted.end());
      rec.chains_[author] = std::move(chain);
    } else if (!accepted.empty()) {
      auto& chain = rec.chains_[author];
      chain.insert(chain.end(), accepted.begin(), accepted.end());
    }
    if (author == rec.identity_.me && rec.own_lost_) {
      const auto& chain = rec.chains_[author];
      const std::uint64_t last = chain.empty() ? 0 : chain.back().seq();
      if (last >= std::max(rec.own_lost_->lost_from_seq, rec.own_lost_->peer_seq)) {
        rec.own_lost_.reset();
        rec.own_lost_reports_.clear();
        rec.keep_own_lost();
      }
    }
    if (displaced) {
      rec.refold();
    } else {
      rec.fold_new(std::span<const Entry>(accepted));
    }
  }

  ReceiveReport run() {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (step(i) == Next::end) break;
    }
    if (store()) commit();
    return std::move(report);
  }
};

ReceiveReport FamilyRecord::receive_chain(const DeviceId& author,
                                          std::span<const SharedBytes> entries,
                                          const std::optional<DeviceId>& from,
                                          std::uint64_t now_ms) {
  return ChainBatch(*this, author, entries, from, now_ms).run();
}

bool FamilyRecord::accept_branch_entry(const std::vector<LostBranch>& branches, const Entry& e,
                                       std::uint64_t now_ms,
                                       const std::function<bool()>& signed_ok) {
  const LostBranch* found = nullptr;
  if (e.prev()) {
    for (const LostBranch& b : branches) {
      if (!b.entries.empty() && b.entries.back().hash() == *e.prev()) {
        found = &b;
        break;
      }
    }
  }
  if (e.hlc().wall_ms < hlc::kClockFloorMs || e.hlc().wall_ms > ahead_limit(now_ms)) return false;
  if (found && e.hlc() <= found->entries.back().hlc()) return false;
  return signed_ok();
}

bool FamilyRecord::known_author(const DeviceId& author) const {
  return author == identity_.me || state().was_added(author) || is_family_root(author);
}

bool FamilyRecord::is_family_root(const DeviceId& author) const {
  if (const auto root = state().root(); root && author.bytes == *root) return true;
  auto it = chains_.find(author);
  return it != chains_.end() && !it->second.empty() &&
         it->second.front().hash() == identity_.genesis;
}

}  // namespace qor_record::record
