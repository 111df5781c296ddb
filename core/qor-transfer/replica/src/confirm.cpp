/*
 * Asks the other side of a session which of the given photo hashes it holds, and returns that
 * subset. One session carries the whole exchange: a start naming the scope, its acceptance, query
 * and answer in turn, then an end message. A failure at any of these steps returns an error and
 * drops the answers gathered so far.
 */
#include "qor/transfer/replica/confirm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

namespace rm = replica_msg;

// Takes the session over, so it ends with this call. An empty list still opens and ends the pass,
// and yields an empty set.
asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_held_scope(
    Session session, std::vector<Hash32> hashes, std::uint64_t scope) {
  using Out = std::expected<std::set<Hash32>, PullError>;
  rm::ReplicaStart start;
  start.scope = scope;
  // Only the fetch_back scope names a photo in its start, and the first hash stands for the whole
  // list; front() needs the emptiness check.
  if (scope == rm::scope::fetch_back && !hashes.empty()) start.photos = {hashes.front()};
  if (auto sent = co_await session.send(start.to_map()); !sent) {
    co_return Out(std::unexpected(PullError::net(std::move(sent.error()))));
  }
  auto accept = co_await answer(session, "replica_accept");
  if (!accept) co_return Out(std::unexpected(std::move(accept.error())));
  if (accept->type != rm::kind::replica_accept || !rm::ReplicaAccept::from_map(accept->map)) {
    co_return Out(std::unexpected(
        PullError::protocol(fmt::format("expected replica_accept, got {}", accept->type))));
  }

  std::set<Hash32> held;
  for (std::size_t at = 0; at < hashes.size();) {
    // The last batch may be shorter: with a batch size of 100, 250 hashes go out as 100, 100 and
    // 50.
    const std::size_t n = std::min(kConfirmBatch, hashes.size() - at);
    rm::ConfirmQuery query;
    query.hashes.assign(hashes.begin() + static_cast<std::ptrdiff_t>(at),
                        hashes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (auto sent = co_await session.send(query.to_map()); !sent) {
      co_return Out(std::unexpected(PullError::net(std::move(sent.error()))));
    }
    auto got = co_await answer(session, "confirm_answer");
    if (!got) co_return Out(std::unexpected(std::move(got.error())));
    if (got->type != rm::kind::confirm_answer) {
      co_return Out(std::unexpected(
          PullError::protocol(fmt::format("expected confirm_answer, got {}", got->type))));
    }
    auto reply = rm::ConfirmAnswer::from_map(got->map);
    if (!reply) co_return Out(std::unexpected(PullError::protocol(reply.error().message())));
    // Only what this query asked counts: a serving side cannot make a
    // photo held that nobody asked about.
    const std::unordered_set<Hash32> asked(query.hashes.begin(), query.hashes.end());
    for (const Hash32& h : reply->held) {
      if (asked.contains(h)) held.insert(h);
    }
  }

  rm::PassEnd end;
  end.complete = false;
  end.listed_ms = 0;
  end.missing = 0;
  // The set is returned only once this message is sent.
  if (auto sent = co_await session.send(end.to_map()); !sent) {
    co_return Out(std::unexpected(PullError::net(std::move(sent.error()))));
  }
  co_await close_wait(session);
  co_return Out(std::move(held));
}

asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_carried(
    Session session, std::vector<Hash32> hashes) {
  co_return co_await confirm_held_scope(std::move(session), std::move(hashes),
                                        rm::scope::kept_albums);
}

}  // namespace qor_transfer::replica
