#pragma once
// The handlers a node hands admitted sessions and raw drop connections to.
// Transfer handlers implement them; the node keeps them for its life.

#include "qor/async/asio.hpp"
#include "qor/quic/connection.hpp"

namespace qor_net::session {
class Session;
}  // namespace qor_net::session

namespace qor_net::node {

class Node;

// Serves one protocol's admitted sessions (backup, replica, fetch, diag).
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  virtual qor_async::asio::awaitable<void> handle(session::Session session, Node node) = 0;
};

// Takes the raw connections of the drop protocol.
class DropHandler {
 public:
  virtual ~DropHandler() = default;
  virtual qor_async::asio::awaitable<void> handle(qor_quic::Connection connection, Node node) = 0;
};

}  // namespace qor_net::node
