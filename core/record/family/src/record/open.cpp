// Making and opening a record: everything the storage read is taken over
// as it is (the storage already checked it), the clock is set past every
// entry held, and the state is folded once from scratch.

#include <algorithm>

#include "qor/record/family/record/record.hpp"
#include "qor/record/family/rules/registry.hpp"

namespace qor_record::record {
namespace {

fold::SharedRegistry or_version_1(fold::SharedRegistry registry) {
  if (registry) return registry;
  return std::make_shared<const fold::Registry>(rules::register_v1());
}

}  // namespace

FamilyRecord::FamilyRecord(const RecordIdentity& identity,
                           std::unique_ptr<store::LogStorage> storage,
                           fold::SharedRegistry registry)
    : identity_(identity),
      storage_(std::move(storage)),
      registry_(or_version_1(std::move(registry))),
      fold_(fold::Fold::from_scratch(anchor(), registry_, std::span<const Entry* const>{})) {}

FamilyRecord FamilyRecord::make(const RecordIdentity& identity,
                                std::unique_ptr<store::LogStorage> storage,
                                fold::SharedRegistry registry) {
  return open(identity, std::move(storage), {}, 0, std::move(registry));
}

FamilyRecord FamilyRecord::open(const RecordIdentity& identity,
                                std::unique_ptr<store::LogStorage> storage,
                                store::LoadedLogs loaded, std::uint64_t now_ms,
                                fold::SharedRegistry registry) {
  FamilyRecord r(identity, std::move(storage), std::move(registry));
  r.chains_ = std::move(loaded.chains);
  r.lost_branches_ = std::move(loaded.branches);
  r.problems_ = std::move(loaded.problems);

  for (const auto& e : loaded.set_aside_singles) r.set_aside_hashes_[e.author()].insert(e.hash());
  for (const auto& [device, tag] : loaded.set_aside_tags)
    r.set_aside_hashes_[device].insert(tag.hash);
  // Setting aside writes the set-aside copy before it removes the kept
  // file, so a stop in between leaves both. What was set aside is never
  // taken again: such a leftover must not come back as a single (it would
  // be folded, as it is on no other device) nor as a tag.
  auto set_aside = [&r](const DeviceId& author, const Hash32& hash) {
    auto it = r.set_aside_hashes_.find(author);
    return it != r.set_aside_hashes_.end() && it->second.contains(hash);
  };
  for (auto& e : loaded.singles) {
    if (set_aside(e.author(), e.hash())) continue;
    r.singles_[e.author()].insert_or_assign(PlaceKey{e.seq(), e.hash()}, std::move(e));
  }
  for (const auto& [device, tag] : loaded.tags) {
    if (set_aside(device, tag.hash)) continue;
    r.tags_[device].insert_or_assign(PlaceKey{tag.seq, tag.hash}, tag);
  }
  r.tags_checked_.insert(loaded.tags_checked.begin(), loaded.tags_checked.end());

  // Frames a newer version wrote wait, unread, for an app that reads them.
  for (auto& frame : loaded.unread) {
    r.hold(frame.author, frame.seq,
           std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.bytes)),
           HoldReason::newer_app, now_ms, std::nullopt);
  }
  // The loss kept from an earlier run stands (the log it cut was repaired
  // since), joined by what this open found missing.
  r.own_lost_kept_ = loaded.own_lost_note;
  if (loaded.own_lost_note) {
    r.own_lost_ = loaded.own_lost_note->lost;
    r.own_lost_reports_ = loaded.own_lost_note->reports;
  }
  if (loaded.own_lost_from) {
    if (r.own_lost_) {
      r.own_lost_->lost_from_seq = std::min(r.own_lost_->lost_from_seq, *loaded.own_lost_from);
    } else {
      r.own_lost_ = OwnLost{*loaded.own_lost_from, *loaded.own_lost_from, now_ms};
    }
  }

  for (const Entry& e : r.all_entries()) r.latest_hlc_ = std::max(r.latest_hlc_, e.hlc());
  r.refold();

  // A single whose author's chain now reaches it moves into the chain.
  if (!identity.phone_mode) {
    std::vector<DeviceId> authors;
    for (const auto& [author, singles] : r.singles_) authors.push_back(author);
    for (const DeviceId& author : authors) {
      ReceiveReport discarded;
      r.chain_singles(author, std::nullopt, now_ms, discarded);
    }
  }
  // Alone in the family, the device need not wait for anyone.
  r.release_own_log_if_nobody_holds_it();
  r.keep_own_lost();
  return r;
}

}  // namespace qor_record::record
