#pragma once
// A whole copy of the family record, taken by a device being restored:
// the checks that turn it into this device's record (a genesis of this
// family, every author's entries in seq order, the sender a member of what
// they make), the closing record round with the sender, or its refusal.
// And `Refusals`, the count of copies the sending devices refused.
//
//   if (auto record = copy.into_record(std::move(storage), me, *clock)) {
//     shared::SharedRecord shared(std::move(*record));
//     auto report = co_await RecordCopy::finish(std::move(copy), shared, clock, me);
//   } else {
//     co_await RecordCopy::refuse(std::move(copy), record.error().error_code());
//   }

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "qor/async/asio.hpp"
#include "qor/async/notify.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/msg/record.hpp"
#include "qor/net/recordsync/copy.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/session/session.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/storage.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::recover {

using error::NetError;
using qor_record::entry::Entry;
using qor_record::ids::DeviceId;
using qor_record::ids::FamilyId;
using qor_record::record::FamilyRecord;
using RootKey = std::array<std::uint8_t, 32>;

// The family's genesis in the copied entries: the first valid FamilyCreated
// entry with seq 1 of this family, in the log of `root` when the family id
// derives from it, else in the first log (by id) whose key it derives from.
std::optional<Entry> copy_genesis(const recordsync::CopiedEntries& entries, const FamilyId& family,
                                  const RootKey& root);

// A new record over `storage` for `me`, founded on the genesis and given
// every author's entries (those that decode, sorted by seq, the first of
// equal seqs kept) from `sender` at `now_ms`; a record error when there is
// no genesis or `sender` is not a member of the result.
std::expected<FamilyRecord, NetError> copy_into_record(
    const recordsync::CopiedEntries& entries, const FamilyId& family, const RootKey& root,
    const DeviceId& sender, std::unique_ptr<qor_record::store::LogStorage> storage,
    const DeviceId& me, std::uint64_t now_ms);

// One copy handed to the restore. Its session stays open until `finish`
// or `refuse` (or the copy is dropped, which closes the connection).
struct RecordCopy {
  session::Session session;  // its peer is the sender
  msg::Summary summary;      // the sender's
  FamilyId family{};
  RootKey root{};
  recordsync::CopiedEntries entries;

  const DeviceId& sender() const { return session.peer().device; }

  std::optional<Entry> genesis() const { return copy_genesis(entries, family, root); }
  // The wall time is read from `clock` once.
  std::expected<FamilyRecord, NetError> into_record(
      std::unique_ptr<qor_record::store::LogStorage> storage, const DeviceId& me,
      const qor_clock::Clock& clock) const;

  // One record round with the sender from its Summary, then the orderly
  // end; a failed round ends with a fatal Error of its code.
  static qor_async::asio::awaitable<std::expected<recordsync::RecordSyncReport, NetError>> finish(
      RecordCopy copy, shared::SharedRecord record, qor_clock::SharedClock clock, DeviceId me);
  // A fatal Error with the code and no text; a failure to send is ignored.
  static qor_async::asio::awaitable<void> refuse(RecordCopy copy, codes::ErrorCode code);
};

// The refusals of this device by the devices that sent copies.
class Refusals {
 public:
  // Adds one and wakes one waiter, or keeps one wake-up for the next wait.
  void note();
  // Waits until a refusal is noted; notes made while nobody waited end only
  // the next wait.
  qor_async::asio::awaitable<void> refused();
  std::uint32_t count() const { return count_.load(); }

 private:
  std::atomic<std::uint32_t> count_{0};
  qor_async::Notify signal_;
};

}  // namespace qor_net::recover
