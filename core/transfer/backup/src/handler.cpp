/*
 * Builds handlers, hands out the lock of each phone and converts offered items into the session's
 * own form. The `with_` methods leave the handler they are called on unchanged and return an
 * altered copy, so calls can be chained.
 */
#include "qor/transfer/backup/handler.hpp"

#include "qor/transfer/backup/state.hpp"

namespace qor_transfer::backup {

BackupHandler BackupHandler::make(qor_library::core::Library library,
                                  qor_clock::SharedClock clock) {
  return BackupHandler(std::move(library), std::move(clock));
}

BackupHandler BackupHandler::carrier(qor_library::core::Library library,
                                     qor_clock::SharedClock clock,
                                     std::shared_ptr<const CarryFolder> carry) {
  BackupHandler h(std::move(library), std::move(clock));
  h.carry_ = std::move(carry);
  return h;
}

BackupHandler BackupHandler::with_observer(BackupObserver observer) const {
  BackupHandler h = *this;
  h.slot_.observer = std::move(observer);
  return h;
}

BackupHandler BackupHandler::with_file_stall(std::chrono::milliseconds stall) const {
  BackupHandler h = *this;
  h.file_stall_ = stall;
  return h;
}

// The first request for a phone creates its lock through `operator[]`. `mu` guards the map only
// for this lookup; taking the returned lock is up to the caller.
qor_async::RwLock BackupHandler::phone_lock(const qor_record::ids::DeviceId& phone) const {
  std::lock_guard lock(phones_->mu);
  return phones_->locks[phone];
}

ItemInfo ItemInfo::of(const msg::ManifestItem& item) {
  ItemInfo i;
  i.offset_min = item.offset_min;
  i.file_name = item.file_name;
  i.format = item.format;
  i.version = item.source_version;
  // Kept unsigned here; `begin_part` casts it back to signed for the capture data.
  i.taken_ms = static_cast<std::uint64_t>(item.taken_ms);
  i.modified_ms = item.source_modified_ms;
  i.media = item.media;
  return i;
}

}  // namespace qor_transfer::backup
