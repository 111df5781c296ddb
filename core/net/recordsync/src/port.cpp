/*
 * Passes the calls of a message port on to a session held in an optional, which close and fail
 * empty. After either of them, sending returns an error, receiving returns an empty result as at
 * the end of a stream, and another close or fail does nothing.
 */
#include "qor/net/recordsync/port.hpp"

namespace qor_net::recordsync {

namespace asio = qor_async::asio;

asio::awaitable<std::expected<void, NetError>> SessionPort::send(const qor_cbor::Map& message) {
  if (!session_) co_return std::unexpected(NetError::unexpected("the session has ended"));
  co_return co_await session_->send(message);
}

asio::awaitable<MessagePort::Received> SessionPort::recv() {
  if (!session_) co_return Received{std::nullopt};
  co_return co_await session_->recv();
}

asio::awaitable<MessagePort::Received> SessionPort::recv_within(std::chrono::nanoseconds limit,
                                                                std::string_view what) {
  if (!session_) co_return Received{std::nullopt};
  co_return co_await session_->recv_within(limit, what);
}

asio::awaitable<std::expected<void, NetError>> SessionPort::send_error(
    codes::ErrorCode code, std::optional<std::uint64_t> number) {
  if (!session_) co_return std::unexpected(NetError::unexpected("the session has ended"));
  co_return co_await session_->send_error(code, number);
}

asio::awaitable<void> SessionPort::close(codes::ErrorCode code) {
  if (!session_) co_return;
  // The member is emptied before the wait, so a call made while the session is closing finds none
  // rather than a moved-from one.
  auto s = std::move(*session_);
  session_.reset();
  co_await session::Session::close(std::move(s), code);
}

asio::awaitable<void> SessionPort::fail(codes::ErrorCode code) {
  if (!session_) co_return;
  auto s = std::move(*session_);
  session_.reset();
  co_await session::Session::fail(std::move(s), code, "");
}

}  // namespace qor_net::recordsync
