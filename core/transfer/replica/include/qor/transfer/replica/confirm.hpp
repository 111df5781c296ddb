#pragma once
// Asking the computer that should hold photos whether it does, before
// copies here are let go: a replica session of its own with no file in it.
//
//   auto held = co_await confirm_carried(std::move(session), hashes);
//   if (!held) ...          // nothing may be freed on an error
//   for (const auto& h : *held) ...

#include <cstdint>
#include <expected>
#include <set>
#include <vector>

#include "qor/transfer/replica/pull.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

// The most hashes one confirm_query carries.
inline constexpr std::size_t kConfirmBatch = 500;

// Asks about `hashes` in confirm queries of at most 500, one at a time,
// and gives each answer with only the hashes its own query asked: a
// serving side cannot speak for a photo nobody asked about.
asio::awaitable<std::expected<std::vector<replica_msg::ConfirmAnswer>, PullError>> ask_held(
    Session& session, std::vector<Hash32> hashes);

// Starts the session in `scope` (scope 5 names only the first hash), asks
// in queries of at most 500 hashes, one at a time, and ends it with
// pass_end {false, 0, 0}. The held set holds only hashes asked in the query
// whose answer named them. Any failure before pass_end is the result; the
// session is dropped at the end. With `close_required`, a peer that does
// not end the session within 30 s of pass_end fails too, so that nothing it
// said counts: a computer giving up its own copies trusts only a
// conversation that ended in order.
asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_held_scope(
    Session session, std::vector<Hash32> hashes, std::uint64_t scope, bool close_required = false);

// The same in the kept-albums scope: which carried photos a Photo home
// holds.
asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_carried(
    Session session, std::vector<Hash32> hashes);

}  // namespace qor_transfer::replica
