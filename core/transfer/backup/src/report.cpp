/*
 * Keeps the running counts of one session and passes them to an observer as events. The
 * constructor emits Opened, changes in the counts emit Progress, and the destructor emits Closed,
 * so the object's lifetime marks the session's. Without an observer nothing is emitted.
 */
#include "qor/transfer/backup/report.hpp"

#include <limits>

namespace qor_transfer::backup {

SessionReport::SessionReport(const ObserverSlot& slot, const qor_record::ids::DeviceId& phone,
                             std::optional<std::uint64_t> expected)
    : observer_(slot.observer), phone_(phone) {
  if (!observer_) return;
  // fetch_add returns the old value, so with a counter at 0 the first session gets number 1.
  session_ = slot.sessions->fetch_add(1) + 1;
  emit(Opened{expected});
}

SessionReport::~SessionReport() {
  if (!observer_) return;
  Closed c;
  // Left unset unless the phone declared its list complete, since otherwise the outstanding items
  // are only those seen so far.
  if (complete_) c.still_to_copy = outstanding_.size();
  c.stored = stored_;
  c.already_there = already_there_;
  c.failed = failed_;
  c.not_kept = done_;
  emit(c);
}

void SessionReport::emit(BackupEvent::Variant what) const {
  if (observer_ && *observer_) (*observer_)(BackupEvent{phone_, session_, std::move(what)});
}

void SessionReport::progress() const {
  Progress p;
  p.expected_items = expected_items_;
  p.expected_bytes = expected_more_;
  p.stored = stored_;
  p.already_there = already_there_;
  p.not_kept = done_;
  p.done_bytes = bytes_;
  emit(p);
}

void SessionReport::expect(std::optional<std::uint64_t> items, std::optional<std::uint64_t> more) {
  expected_items_ = items;
  expected_more_ = more;
  progress();
}

void SessionReport::stats(const msg::PhoneStats& s) { emit(Stats{s}); }

void SessionReport::count(const FileOutcome& outcome) {
  if (const auto* s = std::get_if<FileOutcome::Stored>(&outcome.value)) {
    ++(s->already_there ? already_there_ : stored_);
    // The sum stops at the largest value and does not wrap.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - bytes_;
    bytes_ += s->bytes < room ? s->bytes : room;
    outstanding_.erase(s->item_id);
    progress();
  } else if (std::holds_alternative<FileOutcome::Refused>(outcome.value)) {
    ++failed_;
  }
}

void SessionReport::answered(std::span<const msg::AnswerItem> items) {
  if (!observer_) return;
  const std::uint64_t before = done_;
  for (const msg::AnswerItem& a : items) {
    switch (a.code) {
      case msg::AnswerCode::already_here: outstanding_.erase(a.item_id); break;
      case msg::AnswerCode::deleted_here:
        outstanding_.erase(a.item_id);
        ++done_;
        break;
      // Every other code, including no_room, means the photo is still not here.
      default: outstanding_.insert(a.item_id); break;
    }
  }
  if (done_ != before) progress();
}

}  // namespace qor_transfer::backup
