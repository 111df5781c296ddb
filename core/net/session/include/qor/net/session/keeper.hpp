#pragma once
// The relay keeper: a connection that must stay on the relay (a relay-only
// peer) ends as soon as it loses its last relay path, or its endpoint's
// link to the relay stays down for 10 s or is refused while it runs.
//
// Log lines go to the target "qor_net::session".

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/endpoint.hpp"
#include "qor/quic/relay.hpp"

namespace qor_net::session {

// How long a relay link may be down before the connection ends, and how
// often the link watcher looks when nothing changes.
inline constexpr std::chrono::seconds kRelayGrace{10};
inline constexpr std::chrono::milliseconds kRelayLook{250};

// What the keeper reads of a connection and of its endpoint's relays.
class KeeperLink {
 public:
  virtual ~KeeperLink() = default;
  // The connection's paths after each change, the current ones first: one
  // flag per path, true for a relay path. None once the connection is gone.
  virtual qor_async::asio::awaitable<std::optional<std::vector<bool>>> next_paths() = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Completes once the connection is closed, by either side.
  virtual qor_async::asio::awaitable<void> closed() = 0;
  virtual qor_quic::RelayStatusList relay_status() = 0;
  // Completes at the next change of the relay status; false once it can no
  // longer be watched.
  virtual qor_async::asio::awaitable<bool> relay_changed() = 0;
};

// The link of a QUIC connection and its endpoint.
std::shared_ptr<KeeperLink> quic_keeper_link(const qor_async::asio::any_io_executor& ex,
                                             qor_quic::Connection conn,
                                             qor_quic::Endpoint endpoint);

// Starts the path watcher, and the link watcher when a relay is given; both
// detached.
void keep_to_the_relay(const qor_async::asio::any_io_executor& ex, qor_quic::Connection conn,
                       qor_quic::Endpoint endpoint, std::optional<qor_quic::RelayUrl> relay,
                       qor_clock::SharedClock clock);
void keep_to_the_relay_with(const qor_async::asio::any_io_executor& ex,
                            std::shared_ptr<KeeperLink> link,
                            std::optional<qor_quic::RelayUrl> relay, qor_clock::SharedClock clock);

}  // namespace qor_net::session
