#pragma once
// What a record conversation needs of its session: messages sent and
// received on the control stream, a receive with a time limit, the peer
// told of a fault, and the two ends (in order, or with a fatal Error).
// `SessionPort` is the session itself behind it; tests and the fuzz target
// put their own message sources and seams behind the same calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qor/async/asio.hpp"
#include "qor/cbor/value.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/session/session.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::recordsync {

using error::NetError;
using qor_record::ids::DeviceId;

class MessagePort {
 public:
  using Received = std::expected<std::optional<qor_cbor::Map>, NetError>;

  virtual ~MessagePort() = default;

  virtual const DeviceId& peer() const = 0;
  virtual qor_async::asio::awaitable<std::expected<void, NetError>> send(
      const qor_cbor::Map& message) = 0;
  // The next message; none once the peer's stream has ended.
  virtual qor_async::asio::awaitable<Received> recv() = 0;
  // As recv, or the no-answer error naming `what` once `limit` passed.
  virtual qor_async::asio::awaitable<Received> recv_within(std::chrono::nanoseconds limit,
                                                           std::string_view what) = 0;
  // A non-fatal Error carrying `number` when given.
  virtual qor_async::asio::awaitable<std::expected<void, NetError>> send_error(
      codes::ErrorCode code, std::optional<std::uint64_t> number) = 0;
  // A Bye with the code and the orderly close; the port is used up.
  virtual qor_async::asio::awaitable<void> close(codes::ErrorCode code) = 0;
  // A fatal Error with the code and the close with it; the port is used up.
  virtual qor_async::asio::awaitable<void> fail(codes::ErrorCode code) = 0;
};

class SessionPort final : public MessagePort {
 public:
  explicit SessionPort(session::Session session)
      : peer_(session.peer().device), session_(std::move(session)) {}

  session::Session& session() { return *session_; }

  const DeviceId& peer() const override { return peer_; }
  qor_async::asio::awaitable<std::expected<void, NetError>> send(
      const qor_cbor::Map& message) override;
  qor_async::asio::awaitable<Received> recv() override;
  qor_async::asio::awaitable<Received> recv_within(std::chrono::nanoseconds limit,
                                                   std::string_view what) override;
  qor_async::asio::awaitable<std::expected<void, NetError>> send_error(
      codes::ErrorCode code, std::optional<std::uint64_t> number) override;
  qor_async::asio::awaitable<void> close(codes::ErrorCode code) override;
  qor_async::asio::awaitable<void> fail(codes::ErrorCode code) override;

 private:
  DeviceId peer_;
  // Empty once an end took the session.
  std::optional<session::Session> session_;
};

}  // namespace qor_net::recordsync
