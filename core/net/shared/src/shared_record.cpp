/*
 * Runs record operations under the record's mutex, copies the stored entries while it is held, and
 * hands the copies to a broadcast after releasing it. Own writes through `append` first pass a
 * check against a map of noted clock skews, which has its own mutex. Both `receive` overloads
 * share one template, and rechecked entries take the same path of report, copies and announcement.
 */
#include "qor/net/shared/shared_record.hpp"

#include <algorithm>

namespace qor_net::shared {

namespace {

// The first of `entries_between(author, seq, seq)`, found by position: the
// chain is in seq order, then the singles in (seq, hash) order.
const Entry* entry_at(const FamilyRecord& record, const DeviceId& author, std::uint64_t seq) {
  // An unbroken chain from seq 1 holds seq 7 at index 6, so the direct index needs no search.
  // Ruling out seq 0 keeps `seq - 1` from wrapping. The returned pointer leads into the record, so
  // the caller must hold the record's lock while using it.
  const auto chain = record.log(author);
  if (seq >= 1 && seq <= chain.size() && chain[seq - 1].seq() == seq) return &chain[seq - 1];
  const auto it = std::lower_bound(chain.begin(), chain.end(), seq,
                                   [](const Entry& e, std::uint64_t s) { return e.seq() < s; });
  if (it != chain.end() && it->seq() == seq) return &*it;
  const auto& singles = record.single_map();
  const auto by_author = singles.find(author);
  if (by_author == singles.end()) return nullptr;
  // This finds the first key not below the pair, which may belong to a later seq: asked for 5, it
  // can land on 8. Hence the comparison that follows.
  const auto single = by_author->second.lower_bound({seq, qor_record::ids::Hash32{}});
  if (single != by_author->second.end() && single->first.first == seq) return &single->second;
  return nullptr;
}

qor_async::broadcast::Sender<NewEntriesItem> news_sender() {
  // The channel's first receiver is dropped here: the handle keeps none.
  return qor_async::broadcast::channel<NewEntriesItem>(kNewsRoom).first;
}

}  // namespace

SharedRecord::Inner::Inner(FamilyRecord r) : record(std::move(r)), news(news_sender()) {}

SharedRecord::SharedRecord(FamilyRecord record)
    : inner_(std::make_shared<Inner>(std::move(record))) {}

RecordGuard SharedRecord::lock() const {
  // The guard holds a plain pointer and a lock on a mutex inside the shared block, so some handle
  // must outlive it.
  return RecordGuard(std::unique_lock(inner_->record_mu), &inner_->record);
}

std::expected<std::vector<Entry>, AppendError> SharedRecord::append(
    const qor_record::crypto::Signer& signer, std::vector<qor_record::body::Item> entries,
    const qor_clock::Clock& clock) const {
  // True for an empty list as well, which then goes on to the record and gets its refusal.
  const bool removals_only =
      std::all_of(entries.begin(), entries.end(), [](const qor_record::body::Item& item) {
        return item.first == qor_record::body::code::kDeviceRemoved;
      });
  if (!removals_only) {
    const std::uint64_t now = clock.wall_ms();
    for (const auto& [peer, at] : clock_skewed_peers()) {
      // A note from the future (the wall clock went back) counts as fresh.
      const std::uint64_t age = at > now ? 0 : now - at;
      // The limit is inclusive: an age of 3,600,000 ms refuses, 3,600,001 passes.
      if (age <= kSkewStopMs) return std::unexpected(AppendError::clock_skewed());
    }
  }
  // A skew noted between the check and the write does not stop this write.
  return append_without_clock_check(signer, std::move(entries), clock);
}

std::expected<std::vector<Entry>, AppendError> SharedRecord::append_without_clock_check(
    const qor_record::crypto::Signer& signer, std::vector<qor_record::body::Item> entries,
    const qor_clock::Clock& clock) const {
  std::expected<std::vector<Entry>, AppendError> written;
  {
    std::lock_guard lock(inner_->record_mu);
    written = inner_->record.append(signer, entries, clock);
  }
  // The entries are copied here because the caller gets them too. With the lock already released,
  // two concurrent writers may announce in another order than they wrote.
  if (written) notify(*written, std::nullopt);
  return written;
}

std::expected<Entry, AppendError> SharedRecord::append_leave(
    const qor_record::crypto::Signer& signer, const qor_clock::Clock& clock) const {
  // The optional lets the result be built inside the locked block without a default `Entry` first.
  std::optional<std::expected<Entry, AppendError>> written;
  {
    std::lock_guard lock(inner_->record_mu);
    written.emplace(inner_->record.append_leave(signer, clock));
  }
  if (*written) notify({**written}, std::nullopt);
  return std::move(*written);
}

std::vector<Entry> SharedRecord::stored_entries(const FamilyRecord& record,
                                                const ReceiveReport& report) {
  std::vector<Entry> out;
  out.reserve(report.stored.size());
  for (const auto& [author, seq] : report.stored) {
    // Copied, since the pointer may not outlive the lock. An entry that the report lists but the
    // lookup misses is left out.
    if (const Entry* e = entry_at(record, author, seq)) out.push_back(*e);
  }
  return out;
}

template <class Bytes>
ReceiveReport SharedRecord::receive_any(const DeviceId& author, std::span<const Bytes> entries,
                                        const std::optional<DeviceId>& from,
                                        std::uint64_t now_ms) const {
  ReceiveReport report;
  std::vector<Entry> stored;
  {
    std::lock_guard lock(inner_->record_mu);
    report = inner_->record.receive(author, entries, from, now_ms);
    // The copies come from the record and not from `entries`, because a batch that fills a gap can
    // also store entries held earlier.
    stored = stored_entries(inner_->record, report);
  }
  if (!stored.empty()) notify(std::move(stored), from);
  return report;
}

ReceiveReport SharedRecord::receive(const DeviceId& author,
                                    std::span<const std::vector<std::uint8_t>> entries,
                                    const std::optional<DeviceId>& from,
                                    std::uint64_t now_ms) const {
  return receive_any(author, entries, from, now_ms);
}

ReceiveReport SharedRecord::receive(const DeviceId& author,
                                    std::span<const std::span<const std::uint8_t>> entries,
                                    const std::optional<DeviceId>& from,
                                    std::uint64_t now_ms) const {
  return receive_any(author, entries, from, now_ms);
}

void SharedRecord::receive_tags(const DeviceId& author,
                                std::span<const qor_record::store::Tag> tags,
                                std::uint64_t now_ms) const {
  std::lock_guard lock(inner_->record_mu);
  (void)inner_->record.receive_tags(author, tags, now_ms);
}

ReceiveReport SharedRecord::recheck_held(std::uint64_t now_ms) const {
  ReceiveReport report;
  std::vector<Entry> stored;
  {
    std::lock_guard lock(inner_->record_mu);
    report = inner_->record.recheck_held(now_ms);
    stored = stored_entries(inner_->record, report);
  }
  if (!stored.empty()) notify(std::move(stored), std::nullopt);
  return report;
}

void SharedRecord::note_clock(const DeviceId& peer, bool skewed, std::uint64_t at_ms) const {
  std::lock_guard lock(inner_->skew_mu);
  if (skewed) {
    // The last call wins, not the largest time: 2000 followed by 1000 leaves 1000.
    inner_->skews[peer] = at_ms;
  } else {
    inner_->skews.erase(peer);
  }
}

std::vector<std::pair<DeviceId, std::uint64_t>> SharedRecord::clock_skewed_peers() const {
  std::vector<std::pair<DeviceId, std::uint64_t>> noted;
  {
    std::lock_guard lock(inner_->skew_mu);
    // Copying first lets this mutex go before the record's is taken. The map's order carries over
    // to the result.
    noted.assign(inner_->skews.begin(), inner_->skews.end());
  }
  if (noted.empty()) return noted;
  std::lock_guard lock(inner_->record_mu);
  const auto& state = inner_->record.state();
  // Filters the copy; the note itself stays in the map and counts again if the peer is a member at
  // a later call.
  std::erase_if(noted, [&](const auto& p) { return !state.is_member(p.first); });
  return noted;
}

void SharedRecord::notify(std::vector<Entry> entries, std::optional<DeviceId> from) const {
  inner_->news.send(std::make_shared<const NewEntries>(NewEntries{std::move(entries), from}));
}

qor_async::broadcast::Receiver<NewEntriesItem> SharedRecord::subscribe() const {
  return inner_->news.subscribe();
}

}  // namespace qor_net::shared
