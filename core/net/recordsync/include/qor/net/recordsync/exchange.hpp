#pragma once
// One record conversation with a family device on "qor/record/1": both
// sides send a Summary of their record, ask with Wants for what they lack,
// answer each other's Wants with Entries, refuse bad entries with a Reject
// and say Synced once every range they asked for was answered. After that
// first round the conversation either ends (`finish`, `fail`) or stays
// open for live pushes of every entry this device stores (`live`).
//
//   RecordExchange ex(std::make_unique<SessionPort>(std::move(session)), record, clock, me);
//   if (auto ok = co_await ex.first_round(); ok) {
//     auto report = co_await RecordExchange::finish(std::move(ex));
//   } else {
//     co_await RecordExchange::fail(std::move(ex), ok.error().error_code());
//   }
//
// The record's lock is taken only inside single reads and updates, never
// across a send or a receive. Log lines go to the target
// "qor_net::recordsync".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/broadcast.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/msg/record.hpp"
#include "qor/net/recordsync/port.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/family/record/receive_report.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::recordsync {

using qor_record::record::FamilyRecord;

// How long the first round waits for each message.
inline constexpr std::chrono::seconds kMessageWait{30};
// A refusal of an entry from a peer keeps this device from asking that
// peer for the same entry for this long.
inline constexpr std::uint64_t kRefusalMemoryMs = 86'400'000;
// How far back two forked copies of a log, or a gap, are asked from.
inline constexpr std::uint64_t kLookBack = 64;
// An Entries message carries at most this many entries, and this many tags.
inline constexpr std::size_t kBatchEntries = 1000;
inline constexpr std::size_t kTagChunk = 1000;
// An entry joins a batch that holds some only while the batch's running
// size (each entry's length plus kEntryOverhead) plus its own length stays
// within kBatchRoom: the batch then counts at most 1 MiB less 16 KiB, which
// leaves room for the message's own encoding in a 1 MiB frame.
inline constexpr std::uint64_t kBatchRoom = 1'032'184;
inline constexpr std::uint64_t kEntryOverhead = 8;

// Shared bytes of one stored entry, as the record holds them.
using EntryBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One refused entry: its log, its seq (0 when unknown) and the check step
// (1 to 10) that refused it.
struct Refusal {
  DeviceId log{};
  std::uint64_t seq = 0;
  std::uint64_t check = 0;

  bool operator==(const Refusal&) const = default;
};

// What the record's receive reports of a conversation added up to.
struct ReceivedCounts {
  std::uint64_t stored = 0;
  std::uint64_t held = 0;
  std::uint64_t already_had = 0;
  std::uint64_t forks = 0;

  void add(const qor_record::record::ReceiveReport& report);
  bool operator==(const ReceivedCounts&) const = default;
};

struct RecordSyncReport {
  std::vector<Refusal> rejected_here;     // one per Reject this device sent
  std::vector<Refusal> rejected_by_peer;  // one per Reject received
  std::uint64_t entries_sent = 0;         // in answers and live pushes
  ReceivedCounts received;                // the re-checks of held entries included
  std::uint64_t pushed = 0;               // entries pushed live
  std::uint64_t live_batches = 0;         // Entries received in the live phase
  bool already_equal = false;             // the two Summaries' digests were equal

  bool operator==(const RecordSyncReport&) const = default;
};

// One line per log of the record's summary, in the record's order.
std::vector<msg::SummaryLog> summary_logs(const FamilyRecord& record);

// How many entries each Entries message of an answer takes, for entries of
// these lengths in this order: at most 1000, and an entry joins a batch
// that holds some only while the batch's running size (each entry's length
// plus 8) plus its own length stays within 1,032,184 bytes. Never empty:
// no entries give one empty batch.
std::vector<std::size_t> entry_batches(std::span<const std::size_t> lengths);

// What storing one Entries message found: the entries of the message's log
// did not link to what the record holds, from `seq` on.
struct Gap {
  bool in_log = false;
  std::uint64_t seq = 0;

  bool operator==(const Gap&) const = default;
};

class RecordExchange {
 public:
  // Takes the port over and subscribes to the record's new entries at once,
  // so that the live phase later offers everything stored from now on.
  RecordExchange(std::unique_ptr<MessagePort> port, shared::SharedRecord record,
                 qor_clock::SharedClock clock, DeviceId own_device);
  RecordExchange(RecordExchange&&) noexcept;
  RecordExchange& operator=(RecordExchange&&) noexcept;
  ~RecordExchange();

  const DeviceId& peer() const { return port_->peer(); }
  MessagePort& port() { return *port_; }
  const RecordSyncReport& report() const { return report_; }
  // The record kind of the peer's Summary; 1 until one arrives.
  std::uint64_t peer_record_kind() const { return peer_record_kind_; }

  // ---- the first round ----

  // One round: this device's Summary first, then the peer's messages
  // (`given`, a Summary already received, handled first) until both sides
  // sent Synced. A failed round leaves the port open for `fail`.
  qor_async::asio::awaitable<std::expected<void, NetError>> round(
      std::optional<msg::Summary> given);
  qor_async::asio::awaitable<std::expected<void, NetError>> first_round();
  qor_async::asio::awaitable<std::expected<void, NetError>> first_round_after(msg::Summary given);

  // ---- its parts ----

  // True when this device keeps a membership-only record and `log` is
  // another device's.
  bool membership_only_for(const DeviceId& log) const;
  // What to ask the peer for: up to three Wants, in order ordinary ranges,
  // membership-only ranges, tags-only ranges, each only when not empty.
  std::vector<msg::Want> wants(const msg::Summary& peer_summary);
  // Stores one received batch (and its tags); one Reject for its first
  // refused entry.
  qor_async::asio::awaitable<std::expected<Gap, NetError>> take(const msg::Entries& entries);
  // Answers every range of the Want in order.
  qor_async::asio::awaitable<std::expected<void, NetError>> answer(msg::Want want);
  // One log's tags in chunks, then its entries in batches (at least one).
  qor_async::asio::awaitable<std::expected<void, NetError>> send_entries_and_tags(
      std::vector<EntryBytes> entries, std::vector<qor_cbor::Bytes> tags, DeviceId log);
  // A received map as a message; none when it was skipped (the peer was
  // told of the fault).
  qor_async::asio::awaitable<std::expected<std::optional<msg::RecordMsg>, NetError>> decode(
      const qor_cbor::Map& map);
  // The live push of one broadcast item.
  qor_async::asio::awaitable<std::expected<void, NetError>> push(
      const shared::NewEntriesItem& item);

  // ---- the ends: each uses the exchange up and gives back its report ----

  // Pushes what this device stores, takes what the peer sends, until
  // `idle` passes without either (then closes in order), the peer leaves,
  // or an error.
  static qor_async::asio::awaitable<RecordSyncReport> live(RecordExchange exchange,
                                                           std::chrono::nanoseconds idle);
  // A Bye with code 0 and the orderly close.
  static qor_async::asio::awaitable<RecordSyncReport> finish(RecordExchange exchange);
  // A fatal Error with the code and the close with it.
  static qor_async::asio::awaitable<RecordSyncReport> fail(RecordExchange exchange,
                                                           codes::ErrorCode code);

 private:
  struct RoundState;

  qor_async::asio::awaitable<std::expected<void, NetError>> handle(RoundState& st,
                                                                   msg::RecordMsg message);
  qor_async::asio::awaitable<std::expected<void, NetError>> send_tag_chunks(
      const DeviceId& log, std::vector<qor_cbor::Bytes> tags, bool more);
  qor_async::asio::awaitable<RecordSyncReport> run_live(std::chrono::nanoseconds idle);

  std::unique_ptr<MessagePort> port_;
  shared::SharedRecord record_;
  qor_clock::SharedClock clock_;
  DeviceId own_;
  qor_async::broadcast::Receiver<shared::NewEntriesItem> news_;
  std::uint64_t peer_record_kind_ = msg::Summary::kind_all_logs;
  RecordSyncReport report_;
};

}  // namespace qor_net::recordsync
