/*
 * Asks the peer which photos it holds, without copying any. A session is opened with start_pass,
 * the hashes go out in batches through ask_held, and the pass is closed with pass_end and
 * close_wait, in that order. An error on the way returns at once, without a pass_end and without
 * the answers already received.
 */
#include "qor/transfer/replica/confirm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

namespace rm = replica_msg;

// Sends one query at a time and reads its answer before the next, so answers stay in the order of
// the batches. An empty list sends nothing and gives an empty result.
asio::awaitable<std::expected<std::vector<rm::ConfirmAnswer>, PullError>> ask_held(
    Session& session, std::vector<Hash32> hashes) {
  using Out = std::expected<std::vector<rm::ConfirmAnswer>, PullError>;
  std::vector<rm::ConfirmAnswer> answers;
  for (std::size_t at = 0; at < hashes.size();) {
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
    // Hashes outside this very batch are dropped from both lists, so the peer cannot have a photo
    // counted as held that it was not asked about.
    const std::unordered_set<Hash32> asked(query.hashes.begin(), query.hashes.end());
    std::erase_if(reply->held, [&](const Hash32& h) { return !asked.contains(h); });
    std::erase_if(reply->not_held, [&](const Hash32& h) { return !asked.contains(h); });
    answers.push_back(std::move(*reply));
  }
  co_return Out(std::move(answers));
}

// Only hashes named in `held` are returned. One the peer reports as not held, or leaves out
// altogether, is simply absent from the set.
asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_held_scope(
    Session session, std::vector<Hash32> hashes, std::uint64_t scope, bool close_required) {
  using Out = std::expected<std::set<Hash32>, PullError>;
  rm::ReplicaStart start;
  start.scope = scope;
  // A fetch_back start names just the first photo; the full list follows in the queries. This must
  // come before `hashes` is moved into ask_held.
  if (scope == rm::scope::fetch_back && !hashes.empty()) start.photos = {hashes.front()};
  auto starting = start_pass(session, start);
  if (auto started = co_await std::move(starting); !started) {
    co_return Out(std::unexpected(std::move(started.error())));
  }
  auto asking = ask_held(session, std::move(hashes));
  auto answers = co_await std::move(asking);
  if (!answers) co_return Out(std::unexpected(std::move(answers.error())));
  std::set<Hash32> held;
  for (const auto& a : *answers) held.insert(a.held.begin(), a.held.end());

  // No file was asked for, so the pass ends as not complete with nothing missing.
  rm::PassEnd end;
  end.complete = false;
  end.listed_ms = 0;
  end.missing = 0;
  if (auto sent = co_await session.send(end.to_map()); !sent) {
    co_return Out(std::unexpected(PullError::net(std::move(sent.error()))));
  }
  // With close_required, a peer that does not end its stream turns the whole result into an error,
  // although the answers had arrived. Otherwise they stand and the failed close is ignored.
  if (const bool closed = co_await close_wait(session); !closed && close_required) {
    co_return Out(std::unexpected(PullError::protocol("the session did not end after pass_end")));
  }
  co_return Out(std::move(held));
}

// Leaves close_required at its declared default and fills the start with the kept_albums scope
// alone, naming no photo in it.
asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_carried(
    Session session, std::vector<Hash32> hashes) {
  co_return co_await confirm_held_scope(std::move(session), std::move(hashes),
                                        rm::scope::kept_albums);
}

}  // namespace qor_transfer::replica
