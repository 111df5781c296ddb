#pragma once
// Finding what a pull lacks without listing the sender's whole library:
// year summaries first, then the months of differing years, then item
// pages of the differing months only; the parts each listed item needs
// here; a short wait for writers of earlier passes; and need lists fed to
// the sender in bounded portions.
//
//   auto got = co_await compare(session, own_items, forced);
//   auto want = wanted_list(got->items, library, peer);          // blocking
//   co_await settle_old_writers(got->items, library.incoming(), peer, clock);
//   auto sent = co_await top_up(session, queue, asked);

#include <cstdint>
#include <deque>
#include <expected>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "qor/library/core/library.hpp"
#include "qor/library/replica/buckets.hpp"
#include "qor/transfer/backup/parts.hpp"
#include "qor/transfer/replica/pull.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

using qor_library::core::Library;
using qor_library::replica::Bucket;
using qor_library::replica::BucketKey;
using qor_library::replica::YearOf;
using replica_msg::NeedItem;

// Month keys per list request.
inline constexpr std::size_t kListChunk = 5000;
// Listed items one comparison gathers at most.
inline constexpr std::size_t kMaxListed = 2'000'000;
// Parts asked and not yet answered at most; items per need message.
inline constexpr std::size_t kMaxAsked = 1000;
inline constexpr std::size_t kNeedBatch = 500;
// How long a new pass waits for writers of earlier passes.
inline constexpr std::chrono::seconds kSettleWait{10};

struct InventoryAnswer {
  std::vector<Bucket> buckets;
  // The sender's listing time, from the last inventory message.
  std::uint64_t listed_ms = 0;
};

// Asks for the sender's buckets at `level` (1 years, 2 months of `years`)
// and gathers every message of the answer.
asio::awaitable<std::expected<InventoryAnswer, PullError>> inventory(Session& session,
                                                                     std::uint64_t level,
                                                                     std::vector<YearOf> years);

// The (owner, year) pairs whose months to ask for: the years whose
// summaries differ and that the sender has, then the years of forced
// months the sender has.
std::vector<YearOf> years_to_ask(std::span<const ReplicaItem> own, std::span<const Bucket> theirs,
                                 const std::set<BucketKey>& forced);
// The months of `years` to list: those whose summaries differ and that the
// sender has, then the forced months the sender has; each once.
std::vector<BucketKey> months_to_list(std::span<const ReplicaItem> own,
                                      std::span<const YearOf> years, std::span<const Bucket> theirs,
                                      const std::set<BucketKey>& forced);

struct Compared {
  // The sender's items of every month to look at, in its order.
  std::vector<ReplicaItem> items;
  // The listing time of the first inventory.
  std::uint64_t listing_ms = 0;
};

// The sender's items of the months that differ from `own`, and of the
// forced months the sender has.
// `max_listed` is lowered only by tests.
asio::awaitable<std::expected<Compared, PullError>> compare(Session& session,
                                                            std::span<const ReplicaItem> own,
                                                            const std::set<BucketKey>& forced,
                                                            std::size_t max_listed = kMaxListed);

// One part to ask for: the item, the part kind and where to resume.
struct WantedPart {
  ReplicaItem item;
  std::uint64_t kind = part_kind::original;
  std::uint64_t offset = 0;
  bool operator==(const WantedPart&) const = default;
};

// The parts of the listed items this library wants, in listing order; a
// hash listed twice counts once. Blocks on the library.
std::expected<std::vector<WantedPart>, IndexError> wanted_list(std::span<const ReplicaItem> listed,
                                                               const Library& library,
                                                               const DeviceId& peer);

// The process-wide locks of replica part files, keyed by the part file's
// path as text.
const backup::SharedLockTable& part_lock_table();
// The lock of one part file, waited for without limit.
asio::awaitable<backup::TransferGuard> lock_part(std::string key);
// The key of a part file: its path for (peer, transfer id), as text.
std::string part_lock_key(const qor_library::incoming::Incoming& incoming, const DeviceId& peer,
                          std::string_view transfer);

// Waits, 10 s at most in all, for receptions still writing the originals'
// part files of these items. Never fails.
asio::awaitable<void> settle_old_writers(std::span<const ReplicaItem> items,
                                         const qor_library::incoming::Incoming& incoming,
                                         const DeviceId& peer, qor_clock::SharedClock clock);

// The (hash, part kind) pairs asked and not yet answered.
using AskedSet = std::set<std::pair<Hash32, std::uint64_t>>;

// Sends need lists from the front of `queue` while fewer than 1000 parts
// are asked, at most 500 items a message.
asio::awaitable<std::expected<void, PullError>> top_up(Session& session,
                                                       std::deque<NeedItem>& queue,
                                                       AskedSet& asked);

}  // namespace qor_transfer::replica
