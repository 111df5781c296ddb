/*
 * Frames a pass on the pulling side of a replica session: opening it, waiting for answers and
 * closing early. The shared wait, answer, turns a network error, an early close, a bye or a fatal
 * error message into a PullError, and start_pass uses it to learn whether the pass was accepted.
 * end_early reports an incomplete pass, then lets close_wait read until the other side closes.
 */
#include "qor/transfer/replica/pull.hpp"

#include <fmt/format.h>

#include <limits>

#include "qor/net/msg/common.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one matching the held
// alternative; an alternative without a lambda does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string PullError::message() const {
  return std::visit(Overload{
                        [](const Refused& r) {
                          return "refused: " +
                                 (r.code.is_other() ? r.code.text() : std::string(r.code.name()));
                        },
                        [](const Net& n) { return n.error.message(); },
                        [](const Protocol& p) { return "protocol: " + p.text; },
                        [](const Library& l) { return "library: " + l.text; },
                    },
                    value);
}

bool moved_data(const PullReport& r) {
  return r.asked > 0 || r.copied > 0 || r.catalogue_added > 0 || r.small_previews_asked > 0 ||
         r.small_previews > 0;
}

PullError pull_task_stopped(const qor_async::Error& e) {
  return PullError::library(e.kind() == qor_async::Error::Kind::cancelled
                                ? "a library task was cancelled"
                                : "a library task stopped on an unexpected error");
}

asio::awaitable<std::expected<Answer, PullError>> answer(Session& session,
                                                         std::string_view expected) {
  for (;;) {
    auto got = co_await session.recv_within(kAnswerWait, expected);
    if (!got) co_return std::unexpected(PullError::net(std::move(got.error())));
    if (!*got)
      co_return std::unexpected(PullError::protocol(fmt::format("closed before {}", expected)));
    qor_cbor::Map map = std::move(**got);
    auto type = qor_net::msg::message_type(map);
    if (!type) co_return std::unexpected(PullError::protocol(type.error().message()));
    if (*type == qor_net::msg::ErrorMsg::type) {
      auto e = qor_net::msg::ErrorMsg::from_map(map);
      if (!e) co_return std::unexpected(PullError::protocol(e.error().message()));
      // A non-fatal error does not settle the request, so the wait goes on, with the full
      // kAnswerWait again.
      if (!e->fatal) continue;
      co_return std::unexpected(PullError::refused(e->code));
    }
    if (*type == qor_net::msg::Bye::type) {
      co_return std::unexpected(PullError::protocol(fmt::format("bye before {}", expected)));
    }
    co_return Answer{*type, std::move(map)};
  }
}

asio::awaitable<std::expected<void, PullError>> start_pass(Session& session,
                                                           const replica_msg::ReplicaStart& start) {
  if (auto sent = co_await session.send(start.to_map()); !sent) {
    co_return std::unexpected(PullError::net(std::move(sent.error())));
  }
  auto accept = co_await answer(session, "replica_accept");
  if (!accept) co_return std::unexpected(std::move(accept.error()));
  if (accept->type != replica_msg::kind::replica_accept ||
      !replica_msg::ReplicaAccept::from_map(accept->map)) {
    co_return std::unexpected(
        PullError::protocol(fmt::format("expected replica_accept, got {}", accept->type)));
  }
  co_return std::expected<void, PullError>{};
}

// Reads and drops whatever still arrives. True means the close was seen, false an error or a wait
// beyond kCloseWait, which applies to each receive and not to the whole loop.
asio::awaitable<bool> close_wait(Session& session) {
  for (;;) {
    auto got = co_await session.recv_within(kCloseWait, "close");
    if (!got) co_return false;
    if (!*got) co_return true;
  }
}

asio::awaitable<std::expected<PullReport, PullError>> end_early(Session& session, PullReport report,
                                                                std::uint64_t changes) {
  replica_msg::PassEnd end;
  end.complete = false;
  end.listed_ms = report.listing_ms;
  // At least 1, because the serving side needs a missing count of 0 to call a pass checked. With 3
  // changes and 2 asked it is 5, with 0 and 0 it is 1; the sum saturates instead of wrapping to a
  // small number.
  end.missing = std::max<std::uint64_t>(1, add_saturating(changes, report.asked));
  end.mass_change = report.mass_change;
  auto sent = co_await session.send(end.to_map());
  if (!sent) co_return std::unexpected(PullError::net(std::move(sent.error())));
  // The end is already sent, so the report is returned whether or not the close is seen.
  co_await close_wait(session);
  co_return report;
}

}  // namespace qor_transfer::replica
