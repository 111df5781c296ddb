/*
 * Finds what this computer lacks by narrowing down with the sender: compare asks for year buckets,
 * then for the month buckets of the years that differ, then for the items of the months that
 * differ. wanted_list turns those items into parts to ask for, and top_up sends them in batches up
 * to a limit of open parts. Questions and answers share one session and are told apart by message
 * type alone, so each exchange must finish before the next begins. The part locks form one table
 * for the process, in which settle_old_writers looks for writers still busy with the same
 * originals.
 */
#include "qor/transfer/replica/compare.hpp"

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "qor/library/incoming/transfer_id.hpp"

namespace qor_transfer::replica {

namespace rm = replica_msg;
namespace rx = qor_library::replica;

// The answer may come in several messages: their buckets are appended until one arrives without
// `more`. listed_ms is overwritten each time, so the caller gets the last message's value, not a
// sum.
asio::awaitable<std::expected<InventoryAnswer, PullError>> inventory(Session& session,
                                                                     std::uint64_t level,
                                                                     std::vector<YearOf> years) {
  rm::InventoryRequest req;
  req.level = level;
  req.filter = std::move(years);
  auto sent = co_await session.send(req.to_map());
  if (!sent) co_return std::unexpected(PullError::net(std::move(sent.error())));
  InventoryAnswer out;
  for (;;) {
    auto a = co_await answer(session, "inventory");
    if (!a) co_return std::unexpected(std::move(a.error()));
    if (a->type != rm::kind::inventory) {
      co_return std::unexpected(
          PullError::protocol(fmt::format("expected inventory, got {}", a->type)));
    }
    auto inv = rm::Inventory::from_map(a->map);
    if (!inv) co_return std::unexpected(PullError::protocol(inv.error().message()));
    out.buckets.insert(out.buckets.end(), inv->buckets.begin(), inv->buckets.end());
    out.listed_ms = inv->listed_ms;
    if (!inv->more) break;
  }
  co_return out;
}

namespace {

YearOf year_of(const BucketKey& k) { return {k.owner, k.year}; }

// One chunk of month keys, listed page by page.
asio::awaitable<std::expected<void, PullError>> list_chunk(Session& session,
                                                           std::vector<BucketKey> keys,
                                                           std::vector<ReplicaItem>& out,
                                                           std::size_t max_listed) {
  // One request object serves all pages of the chunk: only its cursor changes, so the month keys
  // go out again with each page.
  rm::ListRequest req;
  req.keys = std::move(keys);
  for (;;) {
    auto sent = co_await session.send(req.to_map());
    if (!sent) co_return std::unexpected(PullError::net(std::move(sent.error())));
    auto a = co_await answer(session, "list_page");
    if (!a) co_return std::unexpected(std::move(a.error()));
    if (a->type != rm::kind::list_page) {
      co_return std::unexpected(
          PullError::protocol(fmt::format("expected list_page, got {}", a->type)));
    }
    auto page = rm::ListPage::from_map(a->map);
    if (!page) co_return std::unexpected(PullError::protocol(page.error().message()));
    for (auto& item : page->items) out.push_back(std::move(item));
    // `out` also holds the items of earlier chunks, so the limit covers the whole comparison and
    // not one chunk. Exactly max_listed items still pass.
    if (out.size() > max_listed) {
      co_return std::unexpected(
          PullError::protocol(fmt::format("more than {} list items", max_listed)));
    }
    if (!page->cursor) co_return std::expected<void, PullError>{};
    req.cursor = std::move(page->cursor);
  }
}

}  // namespace

// Years to ask the sender about, each once. A year that only this computer has also differs, but
// the sender has nothing to give for it, so only keys among `theirs` are kept. Forced months add
// their year even when its buckets agree.
std::vector<YearOf> years_to_ask(std::span<const ReplicaItem> own, std::span<const Bucket> theirs,
                                 const std::set<BucketKey>& forced) {
  std::set<BucketKey> their_years;
  for (const auto& b : theirs) their_years.insert(b.key);
  const auto own_years = rx::buckets(own, rx::Level::year);
  std::vector<YearOf> out;
  std::set<YearOf> seen;
  for (const auto& k : rx::differing(own_years, theirs)) {
    if (their_years.contains(k) && seen.insert(year_of(k)).second) out.push_back(year_of(k));
  }
  for (const auto& f : forced) {
    // Year buckets carry month 0, so a forced month is looked up by its year's key: (owner, 2023,
    // 5) becomes (owner, 2023, 0). Forced years the sender does not have are skipped.
    if (!their_years.contains(BucketKey{f.owner, f.year, 0})) continue;
    if (seen.insert(year_of(f)).second) out.push_back(year_of(f));
  }
  return out;
}

// The same choice one level down. Own months are built for the asked years only, to match what
// `theirs` was filtered by; forced keys are compared whole here, month included.
std::vector<BucketKey> months_to_list(std::span<const ReplicaItem> own,
                                      std::span<const YearOf> years, std::span<const Bucket> theirs,
                                      const std::set<BucketKey>& forced) {
  std::set<BucketKey> their_months;
  for (const auto& b : theirs) their_months.insert(b.key);
  const auto own_months = rx::buckets(own, rx::Level::month, years);
  std::vector<BucketKey> out;
  std::set<BucketKey> listed;
  for (const auto& k : rx::differing(own_months, theirs)) {
    if (their_months.contains(k) && listed.insert(k).second) out.push_back(k);
  }
  for (const auto& f : forced) {
    if (their_months.contains(f) && listed.insert(f).second) out.push_back(f);
  }
  return out;
}

// An error at any step drops what was listed so far, so the caller never works from a partial
// list. listing_ms is the year inventory's time alone; the month inventory does not add to it.
asio::awaitable<std::expected<Compared, PullError>> compare(Session& session,
                                                            std::span<const ReplicaItem> own,
                                                            const std::set<BucketKey>& forced,
                                                            std::size_t max_listed) {
  auto years_req = inventory(session, rm::InventoryRequest::years, {});
  auto years = co_await std::move(years_req);
  if (!years) co_return std::unexpected(std::move(years.error()));
  Compared out;
  out.listing_ms = years->listed_ms;

  const auto wanted_years = years_to_ask(own, years->buckets, forced);
  // Nothing differs and nothing is forced: one exchange was enough, and the empty item list tells
  // the caller so.
  if (wanted_years.empty()) co_return out;

  auto months_req = inventory(session, rm::InventoryRequest::months, wanted_years);
  auto months = co_await std::move(months_req);
  if (!months) co_return std::unexpected(std::move(months.error()));
  const auto keys = months_to_list(own, wanted_years, months->buckets, forced);

  // With 5 keys and a chunk of 2, the ranges would be 0-2, 2-4 and 4-5: the end is cut to the key
  // count, so the last chunk may be short.
  for (std::size_t at = 0; at < keys.size(); at += kListChunk) {
    const auto end = std::min(keys.size(), at + kListChunk);
    std::vector<BucketKey> chunk(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                 keys.begin() + static_cast<std::ptrdiff_t>(end));
    auto op = list_chunk(session, std::move(chunk), out.items, max_listed);
    auto got = co_await std::move(op);
    if (!got) co_return std::unexpected(std::move(got.error()));
  }
  co_return out;
}

// A missing photo gives its original and, when the phone made a large preview, that preview too. A
// photo already here gives only the preview, and only while no 1600 pixel file exists. The first
// library error ends the whole list.
std::expected<std::vector<WantedPart>, IndexError> wanted_list(std::span<const ReplicaItem> listed,
                                                               const Library& library,
                                                               const DeviceId& peer) {
  std::vector<WantedPart> out;
  std::unordered_set<Hash32> met;
  for (const auto& item : listed) {
    // The same photo may be listed more than once; the first item with a hash decides and later
    // ones are ignored.
    if (!met.insert(item.hash).second) continue;
    auto lacks = library.lacks(item.hash);
    if (!lacks) return std::unexpected(std::move(lacks.error()));
    const bool phone_preview = (item.previews & rx::preview_bits::kLargeFromPhone) != 0;
    if (*lacks) {
      // This description only serves to look up an earlier part file, so its time is left at 0.
      // Without a resume offset the original is asked from its first byte.
      const auto meta = part_meta(peer, part_kind::original, item, item.size, 0);
      const auto offset = library.incoming().resume_offset(peer, meta).value_or(0);
      out.push_back({item, part_kind::original, offset});
      if (phone_preview) out.push_back({item, part_kind::large_preview, 0});
    } else if (phone_preview && !library.preview_file(item.hash, 1600)) {
      out.push_back({item, part_kind::large_preview, 0});
    }
  }
  return out;
}

const backup::SharedLockTable& part_lock_table() {
  // Never destroyed: part files may be written until the process ends.
  static auto* const table = new backup::SharedLockTable(std::make_shared<backup::LockTable>());
  return *table;
}

// Take `key` from part_lock_key: settle_old_writers matches keys as exact text, so a path formed
// differently would not be found there.
asio::awaitable<backup::TransferGuard> lock_part(std::string key) {
  auto op = backup::lock_transfer(part_lock_table(), std::move(key));
  co_return co_await std::move(op);
}

std::string part_lock_key(const qor_library::incoming::Incoming& incoming, const DeviceId& peer,
                          std::string_view transfer) {
  // Invalid UTF-8 cannot arise here: the peer folder and the transfer id
  // are hex and base32 texts; the path is kept byte for byte.
  return incoming.paths(peer, transfer).first.string();
}

// Gives writers still holding the part locks of these originals time to finish, up to kSettleWait.
// A time-out is no error: the caller goes on either way.
asio::awaitable<void> settle_old_writers(std::span<const ReplicaItem> items,
                                         const qor_library::incoming::Incoming& incoming,
                                         const DeviceId& peer, qor_clock::SharedClock clock) {
  const auto table = part_lock_table();
  std::vector<std::pair<std::string, std::shared_ptr<qor_async::Mutex>>> held;
  {
    // The table's own lock is held just for the copy, so others can use the table during the long
    // wait. The copied shared pointers keep the mutexes alive; entries added later are not waited
    // for.
    auto map_lock = co_await table->mu.lock();
    if (table->locks.empty()) co_return;
    held.assign(table->locks.begin(), table->locks.end());
  }
  std::set<std::string> ours;
  for (const auto& item : items) {
    // The 1 is the number of part_kind::original, so writers of previews are not waited for.
    const auto id = qor_library::incoming::content_transfer_id(1, item.hash);
    ours.insert(part_lock_key(incoming, peer, id));
  }
  // Takes both arguments by value so that the coroutine's frame owns them. Each lock is released
  // at the end of its loop turn: getting it once shows that the earlier holder is done.
  auto wait_all = [](auto held, std::set<std::string> ours) -> asio::awaitable<void> {
    for (const auto& [key, mutex] : held) {
      if (!ours.contains(key)) continue;
      auto g = co_await mutex->lock();
    }
  };
  auto op = wait_all(std::move(held), std::move(ours));
  (void)co_await qor_async::timeout(std::move(clock), kSettleWait, std::move(op));
}

// Fills the open parts up to kMaxAsked from the front of the queue, keeping its order. Nothing is
// sent when the queue is empty or `asked` is full.
asio::awaitable<std::expected<void, PullError>> top_up(Session& session,
                                                       std::deque<NeedItem>& queue,
                                                       AskedSet& asked) {
  while (asked.size() < kMaxAsked && !queue.empty()) {
    // With 3 places left and a larger kNeedBatch, the message holds at most 3 parts.
    const std::size_t n = std::min(kNeedBatch, kMaxAsked - asked.size());
    rm::Need need;
    while (need.items.size() < n && !queue.empty()) {
      // Recorded before the item is moved out of the queue, and before the send can suspend, so a
      // part is already in `asked` when its request leaves.
      asked.emplace(queue.front().hash, queue.front().part);
      need.items.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    auto sent = co_await session.send(need.to_map());
    if (!sent) co_return std::unexpected(PullError::net(std::move(sent.error())));
  }
  co_return std::expected<void, PullError>{};
}

}  // namespace qor_transfer::replica
