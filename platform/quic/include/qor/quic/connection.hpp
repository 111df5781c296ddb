#pragma once
// One QUIC connection to a peer device. `Connection` is a cheap, copyable
// handle; the connection stays open while any handle or stream of it lives,
// and is closed with code 0 when the last one goes. `WeakConnection` does not
// keep it open.
//
// Handles may be used from any thread: their work runs on the endpoint's
// strand and the caller resumes on its own executor.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/quic/error.hpp"
#include "qor/quic/stream.hpp"
#include "qor/quic/types.hpp"

namespace qor_quic {

namespace detail {
class ConnCore;
class PathEventQueue;
struct EndpointAccess;
}  // namespace detail

struct Closed {
  CloseReason reason;
  ConnectionStats stats;  // final
};

class PathEvents {
 public:
  PathEvents() = default;
  PathEvents(PathEvents&&) noexcept;
  PathEvents& operator=(PathEvents&&) noexcept;
  ~PathEvents();
  // The next event; no value once the connection is gone and every event was
  // taken.
  Task<std::optional<PathEvent>> next();

 private:
  friend class Connection;
  explicit PathEvents(std::shared_ptr<detail::PathEventQueue> q);
  std::shared_ptr<detail::PathEventQueue> q_;
};

class WeakConnection;

class Connection {
 public:
  DeviceId peer() const;
  const std::string& alpn() const;
  // True for the side that dialled.
  bool is_dialler() const;

  Task<std::expected<BiStream, Error>> open_bi();
  Task<std::expected<SendStream, Error>> open_uni();
  // Streams the peer opened, in order; fails once the connection is closing.
  Task<std::expected<BiStream, Error>> accept_bi();
  Task<std::expected<RecvStream, Error>> accept_uni();

  // Closes with an application code (below 2^62; larger codes are sent as 0)
  // and reason bytes. Later calls do nothing.
  void close(std::uint64_t code, std::string_view reason);
  // Why it ended; no value while it is open.
  std::optional<CloseReason> close_reason() const;
  // Waits until it ended.
  Task<Closed> closed() const;

  ConnectionStats stats() const;
  PathList paths() const;
  // Events from now on; the stream ends when the connection is gone.
  PathEvents path_events() const;

  WeakConnection weak() const;

 private:
  friend class Endpoint;
  friend class Incoming;
  friend class WeakConnection;
  friend struct detail::EndpointAccess;
  explicit Connection(std::shared_ptr<detail::ConnOwner> owner);
  detail::ConnCore& core() const;
  std::shared_ptr<detail::ConnOwner> owner_;
};

class WeakConnection {
 public:
  WeakConnection() = default;
  std::optional<Connection> upgrade() const;
  // The close notification; no value when the connection was already gone.
  Task<std::optional<Closed>> closed() const;

 private:
  friend class Connection;
  std::weak_ptr<detail::ConnOwner> owner_;
  std::weak_ptr<detail::ConnCore> core_;
};

}  // namespace qor_quic
