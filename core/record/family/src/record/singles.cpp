// Membership entries of other authors kept by themselves, outside their
// author's chain: received and checked, rivals settled (one entry per place
// and line), moved into the chain once the chain reaches them, forgotten.
//
// The record folder keeps one single per author and seq, while the record
// can hold two rivals of one seq until they are settled. A newcomer that
// loses to the single already kept at its place is therefore never written
// over the kept single's file (settling writes it to the set-aside singles
// under its own name): otherwise settling would set it aside by deleting
// the file that now holds it, and the winner would be gone after a restart.

#include <algorithm>
#include <map>
#include <set>

#include "qor/record/family/record/detail/singles_book.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/record/rivals.hpp"

namespace qor_record::record {

using entry::Check;

bool FamilyRecord::loses_to_kept_single(const Entry& e) const {
  auto it = singles_.find(e.author());
  if (it == singles_.end()) return false;
  for (auto s = it->second.lower_bound({e.seq(), Hash32{}});
       s != it->second.end() && s->first.first == e.seq(); ++s) {
    const Entry& kept = s->second;
    if (kept.hash() != e.hash() && kept.prev() == e.prev() &&
        !rival_wins(e.seq(), e.hash(), kept.hash(), identity_.genesis)) {
      return true;
    }
  }
  return false;
}

ReceiveReport FamilyRecord::receive_singles(const DeviceId& author,
                                            std::span<const SharedBytes> entries,
                                            const std::optional<DeviceId>& from,
                                            std::uint64_t now_ms) {
  ReceiveReport report;
  bool changed = false;
  std::vector<Entry> fresh;
  const std::uint64_t limit = ahead_limit(now_ms);
  const FamilyId& family = identity_.family;

  auto refuse = [&](const Entry* e, Check check) {
    this->refuse(report, author, e, check, from, now_ms);
  };
  auto set_aside_has = [&](const Hash32& h) {
    auto it = set_aside_hashes_.find(author);
    return it != set_aside_hashes_.end() && it->second.contains(h);
  };
  // Whether the entry keeps the clock order of the singles and the chain
  // of its own line. A single on a rival branch need not be in order. When
  // the singles are in clock order among themselves and the entry fits
  // between its neighbours, it is in order with all of them; otherwise only
  // the singles out of order with it are put to the rival test.
  auto clock_in_order = [&](const Entry& e) {
    if (auto it = singles_.find(author); it != singles_.end()) {
      const SinglesOfAuthor& singles = it->second;
      if (!book_.clock_ordered(author, &singles) || !detail::between_neighbours(singles, e)) {
        std::vector<const Entry*> out_of_order;
        for (const auto& [key, s] : singles) {
          if (s.seq() == e.seq()) continue;
          if (s.seq() < e.seq() ? !(s.hlc() < e.hlc()) : !(s.hlc() > e.hlc()))
            out_of_order.push_back(&s);
        }
        if (!out_of_order.empty()) {
          RivalTest rivals(singles, e);
          for (const Entry* s : out_of_order) {
            if (!rivals(*s)) return false;
          }
        }
      }
    }
    if (auto c = chains_.find(author); c != chains_.end() && !c->second.empty()) {
      const Entry& last = c->second.back();
      if (last.seq() < e.seq() && !(e.hlc() > last.hlc())) return false;
    }
    return e.hlc().wall_ms >= hlc::kClockFloorMs;
  };

  for (const SharedBytes& bytes : entries) {
    auto decoded = Entry::decode(*bytes);
    if (!decoded) {
      const auto& err = decoded.error();
      if (err.kind() == entry::DecodeError::Kind::newer_version) {
        const std::uint64_t seq = err.seq().value_or(0);
        if (hold(author, seq, bytes, HoldReason::newer_app, now_ms, from)) {
          report.held.push_back(HeldItem{author, seq, HoldReason::newer_app});
        } else {
          ++report.turned_away;
        }
        continue;
      }
      refuse(nullptr, err.check().value_or(Check::malformed));
      break;
    }
    const Entry& e = *decoded;
    if (e.family() != family) {
      refuse(&e, Check::other_family);
      break;
    }
    if (e.author() != author) {
      refuse(&e, Check::other_author);
      break;
    }
    if (!body::code::is_membership(e.type())) {
      ++report.tagged;
      if (add_tag(author, store::Tag::of(e), now_ms, report)) changed = true;
      continue;
    }
    if (set_aside_has(e.hash())) {
      ++report.already_had;
      continue;
    }
    if (auto it = singles_.find(author);
        it != singles_.end() && it->second.contains({e.seq(), e.hash()})) {
      ++report.already_had;
      continue;
    }
    if (!clock_in_order(e)) {
      refuse(&e, Check::clock);
      break;
    }
    // The signature before holding: only what its author signed is kept.
    if (!e.signature_valid()) {
      refuse(&e, Check::signature);
      break;
    }
    if (e.hlc().wall_ms > limit) {
      if (hold(author, e.seq(), bytes, HoldReason::clock_ahead, now_ms, from)) {
        report.held.push_back(HeldItem{author, e.seq(), HoldReason::clock_ahead});
      } else {
        ++report.turned_away;
      }
      continue;
    }
    if (e.prev() && detail::off_chain(set_aside_hashes_, lost_branches_, author, *e.prev())) {
      if (auto done = storage_->set_aside_single(family, e); !done) {
        report.note_error(done.error());
        break;
      }
      set_aside_hashes_[author].insert(e.hash());
      book_.unsettle(author);
      if (settle_singles(author, now_ms, report)) changed = true;
      continue;
    }
    // A newcomer that loses to the single kept at its place is not written
    // over that single's file: settling below sets it aside under its own
    // name.
    if (!loses_to_kept_single(e)) {
      if (auto done = storage_->put_single(family, e); !done) {
        report.note_error(done.error());
        break;
      }
    }
    const PlaceKey place{e.seq(), e.hash()};
    if (auto it = singles_.find(author); it != singles_.end()) {
      book_.before_change(author, &it->second, e.seq());
    }
    SinglesOfAuthor& placed = singles_[author];
    placed.insert_or_assign(place, e);
    book_.after_change(author, &placed, e.seq());
    if (book_.settled(author)) {
      auto tags = tags_.find(author);
      if (!detail::stays_settled(&placed, tags == tags_.end() ? nullptr : &tags->second, place,
                                 e.prev(), false))
        book_.unsettle(author);
    }
    report.stored.emplace_back(author, e.seq());
    fresh.push_back(e);
    if (settle_singles(author, now_ms, report)) changed = true;
  }

  forks_.insert(forks_.end(), report.forks.begin(), report.forks.end());
  for (const Entry& e : fresh) {
    auto held = held_.find({author, e.seq()});
    if (held != held_.end() && held->second.bytes &&
        std::ranges::equal(*held->second.bytes, e.bytes())) {
      held_.erase(held);
    }
    latest_hlc_ = std::max(latest_hlc_, e.hlc());
  }
  if (changed) {
    refold();
  } else {
    fold_new(std::span<const Entry>(fresh));
  }
  return report;
}

// Each step that adds a single or tag, sets an entry aside or loses a
// branch either shows that the author stays settled or marks it unsettled;
// only then is the full settling below needed.
bool FamilyRecord::settle_singles(const DeviceId& author, std::uint64_t now_ms,
                                  ReceiveReport& report) {
  if (book_.settled(author)) return false;
  bool changed = false;
  for (;;) {
    std::map<PlaceKey, std::optional<Hash32>> links;
    if (auto it = singles_.find(author); it != singles_.end()) {
      for (const auto& [key, e] : it->second) links[key] = e.prev();
    }
    if (auto it = tags_.find(author); it != tags_.end()) {
      for (const auto& [key, t] : it->second) links[key] = t.prev;
    }
    if (links.empty()) {
      book_.set_settled(author);
      return changed;
    }

    const std::set<Hash32> aside = off_chain_hashes(author);

    // Descendants of what was set aside go too.
    std::set<Hash32> bad;
    std::vector<PlaceKey> doomed;
    for (const auto& [key, prev] : links) {
      if (prev && (aside.contains(*prev) || bad.contains(*prev))) {
        bad.insert(key.second);
        doomed.push_back(key);
      }
    }
    // Entries of one place and one predecessor are rivals; one is kept.
    std::map<std::pair<std::uint64_t, std::optional<Hash32>>, std::vector<Hash32>> groups;
    for (const auto& [key, prev] : links) {
      if (!bad.contains(key.second)) groups[{key.first, prev}].push_back(key.second);
    }
    for (const auto& [place, hashes] : groups) {
      if (hashes.size() < 2) continue;
      const std::uint64_t seq = place.first;
      Hash32 winner = hashes.front();
      for (std::size_t j = 1; j < hashes.size(); ++j) {
        if (rival_wins(seq, hashes[j], winner, identity_.genesis)) winner = hashes[j];
      }
      for (const Hash32& h : hashes) {
        if (h == winner) continue;
        report.forks.push_back(ForkReport{author, winner, h, seq, now_ms});
        bad.insert(h);
        doomed.push_back({seq, h});
      }
    }
    if (doomed.empty()) {
      book_.set_settled(author);
      return changed;
    }

    book_.forget(author);
    auto singles_it = singles_.find(author);
    auto tags_it = tags_.find(author);
    for (const PlaceKey& key : doomed) {
      store::Done done;
      if (singles_it != singles_.end() && singles_it->second.contains(key)) {
        done = storage_->set_aside_single(identity_.family, singles_it->second.at(key));
      } else if (tags_it != tags_.end() && tags_it->second.contains(key)) {
        done = storage_->set_aside_tag(identity_.family, author, tags_it->second.at(key));
      }
      if (!done) report.note_error(done.error());
      if (singles_it != singles_.end()) singles_it->second.erase(key);
      if (tags_it != tags_.end()) tags_it->second.erase(key);
    }
    if (singles_it != singles_.end() && singles_it->second.empty()) singles_.erase(singles_it);
    if (tags_it != tags_.end() && tags_it->second.empty()) tags_.erase(tags_it);
    auto& set_aside = set_aside_hashes_[author];
    for (const PlaceKey& key : doomed) set_aside.insert(key.second);
    changed = true;
  }
}

// A single joins the chain only where it continues the chain's last link.
// One whose predecessor's place the chain holds with another entry, or
// that the chain refuses, is set aside with its line: otherwise whether it
// counts would depend on the order entries arrived in, and two devices
// holding the same entries would disagree about the family.
void FamilyRecord::chain_singles(const DeviceId& author, const std::optional<DeviceId>& from,
                                 std::uint64_t now_ms, ReceiveReport& report) {
  // Singles below a fork that the chain receive just settled.
  bool changed = settle_singles(author, now_ms, report);
  for (;;) {
    auto chain_it = chains_.find(author);
    const std::span<const Entry> chain = chain_it == chains_.end()
                                             ? std::span<const Entry>{}
                                             : std::span<const Entry>(chain_it->second);
    auto singles_it = singles_.find(author);
    if (singles_it == singles_.end()) break;

    // The first single, in (seq, hash) order, if the chain covers its
    // predecessor's place.
    if (singles_it->second.empty()) break;
    const Entry& first = singles_it->second.begin()->second;
    if (first.seq() > chain.size() + 1) break;
    const Entry single = first;
    const std::uint64_t seq = single.seq();
    const std::optional<Hash32> chain_prev =
        seq == 1 ? std::nullopt : std::optional<Hash32>(chain[seq - 2].hash());
    if (single.prev() != chain_prev) {
      // Another line holds the place before it: it can never join.
      set_aside_line(author, single, report);
      changed = true;
      continue;
    }

    const SharedBytes bytes = single.shared_bytes();
    ReceiveReport pass =
        receive_chain(author, std::span<const SharedBytes>(&bytes, 1), from, now_ms);
    const bool failed = pass.error.has_value();
    const bool refused = pass.first_rejection.has_value();
    std::erase_if(pass.stored, [&](const auto& place) {
      return std::ranges::find(report.stored, place) != report.stored.end();
    });
    report.merge(std::move(pass));

    chain_it = chains_.find(author);
    const std::size_t length = chain_it == chains_.end() ? 0 : chain_it->second.size();
    if (length >= seq && chain_it->second[seq - 1].hash() == single.hash()) {
      forget_single(author, single, false, report);
    } else if (failed) {
      // The storage did not take what the receive settled: the single
      // stays and is tried again at the next chaining.
      break;
    } else if (length >= seq || refused) {
      // Another entry won the place, or the chain refused it.
      set_aside_line(author, single, report);
    } else {
      // Held (its clock is ahead): tried again later.
      break;
    }
    changed = true;
  }
  if (changed) refold();
}

void FamilyRecord::set_aside_line(const DeviceId& author, const Entry& single,
                                  ReceiveReport& report) {
  std::vector<Entry> collected{single};
  std::set<Hash32> hashes{single.hash()};
  for (bool grew = true; grew;) {
    grew = false;
    auto it = singles_.find(author);
    if (it == singles_.end()) break;
    for (const auto& [key, s] : it->second) {
      if (!hashes.contains(s.hash()) && s.prev() && hashes.contains(*s.prev())) {
        collected.push_back(s);
        hashes.insert(s.hash());
        grew = true;
      }
    }
  }
  for (const Entry& s : collected) forget_single(author, s, true, report);
}

std::set<Hash32> FamilyRecord::off_chain_hashes(const DeviceId& author) const {
  std::set<Hash32> out;
  if (auto it = set_aside_hashes_.find(author); it != set_aside_hashes_.end()) out = it->second;
  for (const LostBranch& b : lost_branches_) {
    if (b.author != author) continue;
    for (const Entry& e : b.entries) out.insert(e.hash());
  }
  return out;
}

void FamilyRecord::forget_single(const DeviceId& author, const Entry& e, bool set_aside,
                                 ReceiveReport& report) {
  if (auto it = singles_.find(author); it != singles_.end()) {
    book_.before_change(author, &it->second, e.seq());
    it->second.erase({e.seq(), e.hash()});
    book_.after_change(author, &it->second, e.seq());
    if (it->second.empty()) singles_.erase(it);
  }
  store::Done done;
  if (set_aside) {
    set_aside_hashes_[author].insert(e.hash());
    book_.unsettle(author);
    done = storage_->set_aside_single(identity_.family, e);
  } else {
    done = storage_->drop_single(identity_.family, e);
  }
  if (!done) report.note_error(done.error());
}

}  // namespace qor_record::record
