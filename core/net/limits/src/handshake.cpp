/*
 * Races one incoming handshake against its time limit and against the eviction of its slot, and
 * logs and returns nullopt for each way of losing. The slot is a by-value parameter, so its place
 * stays taken while the race runs.
 */
#include "qor/net/limits/handshake.hpp"

#include <utility>
#include <variant>

#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"

namespace qor_net::limits {

namespace asio = qor_async::asio;

asio::awaitable<std::optional<qor_quic::Accepted>> finish_handshake(qor_quic::Incoming incoming,
                                                                    Slot slot,
                                                                    qor_clock::SharedClock clock,
                                                                    std::chrono::nanoseconds limit,
                                                                    std::string_view log_target) {
  // The timeout sits inside the select, so a passed limit ends at index 0 with an empty optional,
  // while index 1 means eviction.
  auto raced = co_await qor_async::select(
      qor_async::timeout(std::move(clock), limit, incoming.handshake()), slot.evicted());
  if (raced.index() == 1) {
    qor_applog::info(log_target, "incoming handshake dropped: too many handshakes at once");
    co_return std::nullopt;
  }
  auto done = std::get<0>(std::move(raced));
  if (!done) {
    qor_applog::info(log_target, "incoming handshake took too long; dropped");
    co_return std::nullopt;
  }
  // The outer layer was the time limit; this inner one holds either the connection or the
  // handshake's error.
  if (!*done) {
    qor_applog::info(log_target, "incoming handshake failed",
                     {qor_applog::text("error", done->error().message())});
    co_return std::nullopt;
  }
  co_return std::move(**done);
}

}  // namespace qor_net::limits
