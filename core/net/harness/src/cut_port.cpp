/*
 * Forwards each call to the wrapped port and counts the Entries messages that went out without an
 * error. When the count reaches the limit, it waits for a release if one was given, then closes
 * the QUIC connection under the session. The send that reached the limit still returns its own
 * success, so its caller is not told of the cut by that result.
 */
#include "cut_port.hpp"

#include <string>
#include <utility>

#include "qor/net/msg/record.hpp"

namespace qor_net::harness {

namespace asio = qor_async::asio;

CutPort::CutPort(std::unique_ptr<recordsync::MessagePort> inner, std::uint64_t cut_after,
                 std::optional<qor_async::watch::Receiver<bool>> release,
                 std::function<void(std::string_view)> say)
    : inner_(std::move(inner)),
      cut_after_(cut_after),
      release_(std::move(release)),
      say_(std::move(say)) {}

asio::awaitable<std::expected<void, NetError>> CutPort::send(const qor_cbor::Map& message) {
  auto sent = co_await inner_->send(message);
  if (!sent || message.get_uint(0) != msg::Entries::type) co_return sent;
  // The test is for equality, so one port cuts once. With a limit of 2, the first Entries message
  // returns here at 1, the second goes on to the cut, and a third returns here at 3.
  if (++sent_entries_ != cut_after_) co_return sent;
  // The session's own port is the only kind the node gives the wrapper.
  if (auto* port = dynamic_cast<recordsync::SessionPort*>(inner_.get())) {
    const auto k = std::to_string(cut_after_);
    if (release_) {
      say_("holding after " + k);
      // A harness that ends takes the sender with it, which ends the wait.
      while (!release_->borrow_and_update()) {
        if (!co_await release_->changed()) break;
      }
    }
    say_("cut after " + k);
    qor_quic::Connection conn = port->session().connection();
    conn.close(0, "cut by the harness");
  }
  co_return sent;
}

asio::awaitable<CutPort::Received> CutPort::recv() { return inner_->recv(); }

asio::awaitable<CutPort::Received> CutPort::recv_within(std::chrono::nanoseconds limit,
                                                        std::string_view what) {
  return inner_->recv_within(limit, what);
}

asio::awaitable<std::expected<void, NetError>> CutPort::send_error(
    codes::ErrorCode code, std::optional<std::uint64_t> number) {
  return inner_->send_error(code, number);
}

asio::awaitable<void> CutPort::close(codes::ErrorCode code) { return inner_->close(code); }

asio::awaitable<void> CutPort::fail(codes::ErrorCode code) { return inner_->fail(code); }

}  // namespace qor_net::harness
