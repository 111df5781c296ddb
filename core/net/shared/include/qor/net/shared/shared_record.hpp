#pragma once
// The one handle through which the engine reaches the family record: the
// record behind one mutex, a broadcast announcing every entry stored by an
// own write, a receive or a recheck of held entries, and the peers whose
// clocks were last seen more than 24 hours away from ours.
//
// Copies of the handle share all three. Every operation is synchronous and
// may block on the record's mutex; none holds a lock while it announces,
// and the record's mutex and the clock map's are never held together.
// The record's mutex is not re-entrant: a function run by `read` or
// `update`, or a holder of `lock`'s guard, calls nothing else on the same
// handle.
//
// Changes made through `update` and received tags are not announced.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/async/broadcast.hpp"
#include "qor/clock/clock.hpp"
#include "qor/record/family/record/append_error.hpp"
#include "qor/record/family/record/receive_report.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/tag.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_net::shared {

using qor_record::entry::Entry;
using qor_record::ids::DeviceId;
using qor_record::record::AppendError;
using qor_record::record::FamilyRecord;
using qor_record::record::ReceiveReport;

// Entries just stored, in the order the record stored or wrote them; never
// empty. `from`: the peer whose exchange delivered them; none for own
// writes, this device's leave and held entries stored by a recheck.
struct NewEntries {
  std::vector<Entry> entries;
  std::optional<DeviceId> from;
};
// One immutable item every receiver shares.
using NewEntriesItem = std::shared_ptr<const NewEntries>;

// Items a receiver may fall behind before it loses the oldest.
inline constexpr std::size_t kNewsRoom = 1024;
// A peer clock further than this from ours is noted as skewed.
inline constexpr std::uint64_t kSkewLimitMs = 86'400'000;
// For this long after a skew was noted, own entries other than device
// removals are not written.
inline constexpr std::uint64_t kSkewStopMs = 3'600'000;

// Exclusive access to the record while it lives.
class RecordGuard {
 public:
  FamilyRecord& operator*() const { return *record_; }
  FamilyRecord* operator->() const { return record_; }

 private:
  friend class SharedRecord;
  RecordGuard(std::unique_lock<std::mutex> lock, FamilyRecord* record)
      : lock_(std::move(lock)), record_(record) {}
  std::unique_lock<std::mutex> lock_;
  FamilyRecord* record_;
};

class SharedRecord {
 public:
  // Takes the record over. The broadcast keeps no receiver of its own.
  explicit SharedRecord(FamilyRecord record);

  RecordGuard lock() const;

  // `f(const FamilyRecord&)` under the record's lock; announces nothing.
  template <class F>
  std::invoke_result_t<F, const FamilyRecord&> read(F&& f) const {
    std::lock_guard lock(inner_->record_mu);
    return std::forward<F>(f)(std::as_const(inner_->record));
  }
  // `f(FamilyRecord&)` under the record's lock; announces nothing,
  // whatever the function changed.
  template <class F>
  std::invoke_result_t<F, FamilyRecord&> update(F&& f) const {
    std::lock_guard lock(inner_->record_mu);
    return std::forward<F>(f)(inner_->record);
  }

  // Own entries, refused while a current member's skew was noted within the
  // last hour, unless every entry is a device removal (an empty list
  // included).
  std::expected<std::vector<Entry>, AppendError> append(const qor_record::crypto::Signer& signer,
                                                        std::vector<qor_record::body::Item> entries,
                                                        const qor_clock::Clock& clock) const;
  std::expected<std::vector<Entry>, AppendError> append_without_clock_check(
      const qor_record::crypto::Signer& signer, std::vector<qor_record::body::Item> entries,
      const qor_clock::Clock& clock) const;
  // This device's own leave; no clock check.
  std::expected<Entry, AppendError> append_leave(const qor_record::crypto::Signer& signer,
                                                 const qor_clock::Clock& clock) const;

  // One author's entries from a peer; what was newly stored is announced
  // with `from`.
  ReceiveReport receive(const DeviceId& author, std::span<const std::vector<std::uint8_t>> entries,
                        const std::optional<DeviceId>& from, std::uint64_t now_ms) const;
  ReceiveReport receive(const DeviceId& author,
                        std::span<const std::span<const std::uint8_t>> entries,
                        const std::optional<DeviceId>& from, std::uint64_t now_ms) const;
  // Tags from a peer; nothing is announced and the report is dropped.
  void receive_tags(const DeviceId& author, std::span<const qor_record::store::Tag> tags,
                    std::uint64_t now_ms) const;
  // Held entries tried again; what was stored is announced with no `from`.
  ReceiveReport recheck_held(std::uint64_t now_ms) const;

  // Records (skewed) or clears (not skewed) a peer's clock skew; the later
  // of two notes wins.
  void note_clock(const DeviceId& peer, bool skewed, std::uint64_t at_ms) const;
  // The noted skews of current members, in identifier order.
  std::vector<std::pair<DeviceId, std::uint64_t>> clock_skewed_peers() const;

  // Sends one item; never blocks, and with no receiver the item is lost.
  void notify(std::vector<Entry> entries, std::optional<DeviceId> from) const;
  // The items sent from now on. A receiver more than `kNewsRoom` behind is
  // told at its next receive that it missed items; once every handle is
  // gone it sees the channel closed.
  qor_async::broadcast::Receiver<NewEntriesItem> subscribe() const;

  friend bool operator==(const SharedRecord& a, const SharedRecord& b) {
    return a.inner_ == b.inner_;
  }

 private:
  struct Inner {
    explicit Inner(FamilyRecord r);
    std::mutex record_mu;
    FamilyRecord record;
    std::mutex skew_mu;
    std::map<DeviceId, std::uint64_t> skews;
    qor_async::broadcast::Sender<NewEntriesItem> news;
  };

  template <class Bytes>
  ReceiveReport receive_any(const DeviceId& author, std::span<const Bytes> entries,
                            const std::optional<DeviceId>& from, std::uint64_t now_ms) const;
  // With the record's lock held: copies of the entries the report stored.
  static std::vector<Entry> stored_entries(const FamilyRecord& record, const ReceiveReport& report);

  std::shared_ptr<Inner> inner_;
};

}  // namespace qor_net::shared
