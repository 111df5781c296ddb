// Tags stand in for the non-membership entries of another device's chain.
// This program runs every record in full mode: it keeps no tag it receives
// (only a phone's record does) and treats every device's tags as checked.

#include "qor/record/family/record/detail/singles_book.hpp"
#include "qor/record/family/record/record.hpp"

namespace qor_record::record {

bool FamilyRecord::add_tag(const DeviceId& device, const store::Tag& tag, std::uint64_t now_ms,
                           ReceiveReport& report) {
  if (!identity_.phone_mode || device == identity_.me) return false;
  if (auto it = tags_.find(device); it != tags_.end() && it->second.contains({tag.seq, tag.hash}))
    return false;
  auto aside = set_aside_hashes_.find(device);
  const bool has_aside = aside != set_aside_hashes_.end();
  if (has_aside && aside->second.contains(tag.hash)) return false;
  if (tag.prev && has_aside && aside->second.contains(*tag.prev)) {
    if (auto done = storage_->set_aside_tag(identity_.family, device, tag); !done)
      report.note_error(done.error());
    aside->second.insert(tag.hash);
    book_.unsettle(device);
    settle_singles(device, now_ms, report);
    return true;
  }
  if (auto done = storage_->put_tag(identity_.family, device, tag); !done) {
    report.note_error(done.error());
    return false;
  }
  const PlaceKey place{tag.seq, tag.hash};
  auto& tags = tags_[device];
  tags.insert_or_assign(place, tag);
  if (book_.settled(device)) {
    auto singles = singles_.find(device);
    const bool prev_off_chain =
        tag.prev && detail::off_chain(set_aside_hashes_, lost_branches_, device, *tag.prev);
    if (!detail::stays_settled(singles == singles_.end() ? nullptr : &singles->second, &tags, place,
                               tag.prev, prev_off_chain))
      book_.unsettle(device);
  }
  return settle_singles(device, now_ms, report);
}

ReceiveReport FamilyRecord::receive_tags(const DeviceId& device, std::span<const store::Tag> tags,
                                         std::uint64_t now_ms) {
  ReceiveReport report;
  bool changed = false;
  for (const store::Tag& tag : tags) {
    if (add_tag(device, tag, now_ms, report)) changed = true;
  }
  forks_.insert(forks_.end(), report.forks.begin(), report.forks.end());
  if (changed) refold();
  return report;
}

bool FamilyRecord::tags_checked(const DeviceId& device) const {
  return !identity_.phone_mode || tags_checked_.contains(device);
}

void FamilyRecord::mark_tags_checked(const DeviceId& device) {
  // The storage's answer does not matter: without the stored mark the
  // exchange only asks again after the next opening.
  if (tags_checked_.insert(device).second)
    (void)storage_->put_tags_checked(identity_.family, device);
}

}  // namespace qor_record::record
