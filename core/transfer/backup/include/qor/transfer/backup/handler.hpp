#pragma once
// The backup protocol's handler: what all sessions of phones share (the
// library, the clock, the per-transfer locks, the per-phone locks, the
// session counter and the observer). The node hands it every admitted
// session of "qor/backup/1"; each runs as `run_session` (session.hpp).

#include <map>
#include <memory>
#include <mutex>

#include "qor/async/async.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/node/handlers.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/backup/backup_event.hpp"
#include "qor/transfer/backup/carry.hpp"
#include "qor/transfer/backup/parts.hpp"
#include "qor/transfer/backup/report.hpp"
#include "qor/transfer/backup/state.hpp"

namespace qor_transfer::backup {

class BackupHandler final : public qor_net::node::SessionHandler {
 public:
  // Receives phones' backups into the library.
  static BackupHandler make(qor_library::core::Library library, qor_clock::SharedClock clock);
  // Receives them into the carry folder.
  static BackupHandler carrier(qor_library::core::Library library, qor_clock::SharedClock clock,
                               std::shared_ptr<const CarryFolder> carry);
  // The same handler reporting to `observer`; an earlier one is dropped.
  BackupHandler with_observer(BackupObserver observer) const;
  // The same handler resetting a file stream after `stall` of silence (the
  // default is a minute); a longer wait also holds a resuming phone's file.
  BackupHandler with_file_stall(std::chrono::milliseconds stall) const;
  std::chrono::milliseconds file_stall() const { return file_stall_; }

  bool carrying() const { return carry_ != nullptr; }
  const ObserverSlot& observer() const { return slot_; }
  const SharedLockTable& transfers() const { return transfers_; }
  const qor_library::core::Library& library() const { return library_; }
  const qor_clock::SharedClock& clock() const { return clock_; }
  const std::shared_ptr<const CarryFolder>& carry() const { return carry_; }

  // The phone's lock, made on its first session and kept for good: its
  // file streams hold it for reading, a new session takes it for writing.
  qor_async::RwLock phone_lock(const qor_record::ids::DeviceId& phone) const;

  // Runs the session to its end with the node's family record.
  qor_async::asio::awaitable<void> handle(qor_net::session::Session session,
                                          qor_net::node::Node node) override;

 private:
  BackupHandler(qor_library::core::Library library, qor_clock::SharedClock clock)
      : library_(std::move(library)), clock_(std::move(clock)) {}

  struct PhoneLocks {
    std::mutex mu;
    std::map<qor_record::ids::DeviceId, qor_async::RwLock> locks;
  };

  qor_library::core::Library library_;
  qor_clock::SharedClock clock_;
  SharedLockTable transfers_ = std::make_shared<LockTable>();
  std::shared_ptr<PhoneLocks> phones_ = std::make_shared<PhoneLocks>();
  ObserverSlot slot_;
  std::shared_ptr<const CarryFolder> carry_;
  std::chrono::milliseconds file_stall_ = kFileStallMs;
};

}  // namespace qor_transfer::backup
