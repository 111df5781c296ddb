/*
 * Holds the serving side's library access, handler setup and the decisions that need no
 * connection. The handler reads through a replaceable source and hands each session to serve. The
 * functions in serving keep no state: they judge whether a peer may have what it asks for, and cut
 * inventories and listings into messages of limited size. A listing continues from a cursor that
 * is a position among the matching items, so paging relies on the same keys and the same item
 * order from call to call.
 */
#include "qor/transfer/replica/handler.hpp"

#include <set>

#include "qor/net/node/node.hpp"

namespace qor_transfer::replica {

namespace rm = replica_msg;

// ---- the library as the serving side reads it ----

auto LibraryReplicaSource::replica_items() const -> Result<std::vector<ReplicaItem>> {
  return library_.replica_items();
}
auto LibraryReplicaSource::carry_items() const -> Result<std::vector<ReplicaItem>> {
  return library_.carry_items();
}
auto LibraryReplicaSource::original_file(const Hash32& h) const
    -> Result<std::optional<std::filesystem::path>> {
  return library_.original_file(h);
}
std::optional<std::filesystem::path> LibraryReplicaSource::carry_file(const Hash32& h) const {
  return library_.carry_file(h);
}
std::optional<std::filesystem::path> LibraryReplicaSource::preview_file(const Hash32& h,
                                                                        std::uint32_t px) const {
  return library_.preview_file(h, px);
}
auto LibraryReplicaSource::holds(const Hash32& h) const -> Result<bool> {
  return library_.holds(h);
}
qor_library::core::carry::CarryFreed LibraryReplicaSource::carry_free(const Hash32& h) const {
  return library_.carry_free(h);
}

// ---- the handler ----

ReplicaHandler::ReplicaHandler(std::uint8_t own_role, Library library, qor_clock::SharedClock clock)
    : ReplicaHandler(own_role, std::make_shared<LibraryReplicaSource>(std::move(library)),
                     std::move(clock)) {}

ReplicaHandler::ReplicaHandler(std::uint8_t own_role, std::shared_ptr<const ReplicaSource> source,
                               qor_clock::SharedClock clock)
    : role_(own_role), source_(std::move(source)), clock_(std::move(clock)) {}

// Changes a copy and leaves this handler as it was, so the returned value must be used. The copy
// shares the same source.
ReplicaHandler ReplicaHandler::with_observer(ReplicaObserver observer) const {
  ReplicaHandler h = *this;
  h.observer_ = std::move(observer);
  return h;
}
ReplicaHandler ReplicaHandler::with_path_probe(PathProbe probe) const {
  ReplicaHandler h = *this;
  h.probe_ = std::move(probe);
  return h;
}
ReplicaHandler ReplicaHandler::with_first_copy_check(FirstCopyCheck check) const {
  ReplicaHandler h = *this;
  h.first_copy_ = std::move(check);
  return h;
}

asio::awaitable<void> ReplicaHandler::handle(Session session, qor_net::node::Node) {
  co_await serve(std::move(session));
}

// ---- the pieces without a connection ----

namespace serving {

// Refusals are told apart: an unknown scope number gives not_built, a known scope between the
// wrong roles gives role_not_allowed, and a fetch_back that names no photos gives no_file. A peer
// without a role matches none of the role tests.
ScopeCheck check_scope(std::uint8_t own, std::optional<std::uint8_t> peer,
                       const rm::ReplicaStart& start, const DeviceId& peer_id,
                       const FirstCopyCheck& check) {
  using V = ScopeCheck::Verdict;
  const std::uint64_t scope = start.scope;
  if (scope == 0 || scope > rm::scope::fetch_back) return {V::not_built};
  const auto is = [&](std::uint8_t r) { return peer && *peer == r; };
  switch (scope) {
    case rm::scope::full_copy: {
      if (own != role::photo_home || !(is(role::photo_home) || is(role::mirror))) break;
      bool first = start.first_copy;
      // A Mirror that does not claim a first copy is still treated as making one, unless a check
      // is set and says otherwise. For a photo_home peer the flag is taken as sent.
      if (!first && is(role::mirror)) first = !(check && *check) || (*check)(peer_id);
      return {V::accepted, first};
    }
    case rm::scope::carried:
      if (own == role::viewer && is(role::photo_home)) return {V::accepted};
      break;
    case rm::scope::catalogue:
    case rm::scope::kept_albums:
      if (own == role::photo_home && is(role::viewer)) return {V::accepted};
      break;
    case rm::scope::fetch_back:
      if ((own == role::photo_home || own == role::mirror) && is(role::photo_home)) {
        // Tested after the roles, so a peer that may not fetch back gets role_not_allowed even
        // with an empty list.
        if (start.photos.empty()) return {V::no_file};
        return {V::accepted};
      }
      break;
  }
  return {V::role_not_allowed};
}

std::vector<rm::Inventory> inventories(std::span<const ReplicaItem> items,
                                       const rm::InventoryRequest& request,
                                       std::uint64_t listed_ms) {
  const bool months = request.level == rm::InventoryRequest::months;
  // The filter applies at month level only; at year level request.filter is ignored.
  const auto all = qor_library::replica::buckets(
      items, months ? qor_library::replica::Level::month : qor_library::replica::Level::year,
      months ? std::span<const rm::YearOf>(request.filter) : std::span<const rm::YearOf>());
  std::vector<rm::Inventory> out;
  std::size_t at = 0;
  // The body runs at least once, so an empty library still gets one message, with no buckets and
  // more false. With kMaxBuckets + 1 buckets, the first message is full with more true, and the
  // second holds 1 with more false.
  do {
    const std::size_t n = std::min(rm::kMaxBuckets, all.size() - at);
    rm::Inventory inv;
    inv.level = months ? 2 : 1;
    inv.buckets.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(at + n));
    inv.listed_ms = listed_ms;
    at += n;
    inv.more = at < all.size();
    out.push_back(std::move(inv));
  } while (at < all.size());
  return out;
}

rm::ListPage list_page(std::span<const ReplicaItem> items, const rm::ListRequest& request) {
  const std::set<qor_library::replica::BucketKey> keys(request.keys.begin(), request.keys.end());
  std::uint64_t skip = 0;
  // The cursor is a number in 8 bytes, highest first: final bytes 1 and 44 after zeros give 1 *
  // 256 + 44 = 300, so matching items 0 to 299 are skipped. A cursor of another length is ignored
  // and the list starts from the beginning.
  if (request.cursor && request.cursor->size() == 8) {
    for (std::uint8_t b : *request.cursor) skip = (skip << 8) | b;
  }
  rm::ListPage page;
  std::uint64_t kept = 0;
  std::size_t bytes = 0;
  for (const ReplicaItem& item : items) {
    if (!keys.contains(item.bucket_key())) continue;
    const std::uint64_t position = kept++;
    if (position < skip) continue;
    // Tested before an item is added, so a page can pass kPageBytes by its last item, and one item
    // larger than the limit still goes out. The cursor is set only when a further matching item
    // exists; a page without one is the last.
    if (page.items.size() >= rm::kMaxListItems || bytes >= kPageBytes) {
      const std::uint64_t next = position;
      qor_cbor::Bytes cursor(8);
      for (int i = 0; i < 8; ++i) cursor[7 - i] = static_cast<std::uint8_t>(next >> (8 * i));
      page.cursor = std::move(cursor);
      break;
    }
    bytes += qor_cbor::Value(rm::item_to_value(item)).encode().size();
    page.items.push_back(item);
  }
  return page;
}

}  // namespace serving

}  // namespace qor_transfer::replica
