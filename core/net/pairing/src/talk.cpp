/*
 * Sends and receives pairing messages over a connection and sums up each read as one of four
 * outcomes: a message, closed, bad or timed out. recv_pair races the next frame against a deadline
 * and hands the frame to judge, which separates a lost peer from unusable content. Both abort
 * functions share one helper that sends the reason before closing, and differ in what they leave
 * for the caller.
 */
#include "qor/net/pairing/talk.hpp"

#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/session/session.hpp"

namespace qor_net::pairing {

namespace asio = qor_async::asio;
using frame::FrameError;

asio::awaitable<std::expected<void, error::NetError>> send_pair(qor_quic::SendStream& send,
                                                                const msg::PairMsg& message) {
  auto written = co_await frame::write_frame(send, message.to_map());
  if (!written) co_return std::unexpected(error::NetError::from(std::move(written.error())));
  co_return std::expected<void, error::NetError>{};
}

// The two layers differ: an empty optional means that no frame is coming, while an error inside it
// says why a read failed.
PairRecv judge(std::optional<std::expected<qor_cbor::Map, FrameError>> item) {
  if (!item) return PairRecv::closed();
  if (!*item) {
    // Errors that mean the peer or the stream is gone count as closed. The remaining kinds are
    // treated as bad, the same as a frame whose content does not decode.
    switch (item->error().kind()) {
      case FrameError::Kind::peer_closed:
      case FrameError::Kind::peer_stopped:
      case FrameError::Kind::stream: return PairRecv::closed();
      default: return PairRecv::bad();
    }
  }
  auto decoded = msg::PairMsg::decode(**item);
  if (!decoded) {
    qor_applog::info(kTarget, "pairing message refused",
                     {qor_applog::text("error", decoded.error().message())});
    return PairRecv::bad();
  }
  return PairRecv::of(std::move(*decoded));
}

asio::awaitable<PairRecv> recv_pair(session::FrameRx& rx, std::chrono::nanoseconds limit,
                                    qor_clock::SharedClock clock) {
  // The deadline saturates: a limit past the clock's end waits for ever.
  const auto deadline = clock->monotonic().saturating_add(limit);
  auto got = co_await qor_async::select(rx.recv(), qor_async::sleep_until(clock, deadline));
  // Index 1 is the sleep, the second argument of select. A frame that wins the race is at index 0
  // and goes on to judge.
  if (got.index() == 1) co_return PairRecv::timed_out();
  co_return judge(std::get<0>(std::move(got)));
}

namespace {

// The abort must be written before the stream is finished, or the peer would not learn the reason.
// The send result is ignored because the peer may already be gone, and the connection has to be
// closed either way.
asio::awaitable<void> send_abort_and_close(qor_quic::Connection conn, qor_quic::SendStream send,
                                           AbortReason reason, qor_clock::SharedClock clock) {
  const msg::PairMsg abort_msg{msg::PairAbort{reason}};
  (void)co_await send_pair(send, abort_msg);
  co_await session::finish_and_close(std::move(conn), std::move(send), 0, std::move(clock));
}

}  // namespace

asio::awaitable<void> abort(qor_quic::Connection conn, qor_quic::SendStream send,
                            AbortReason reason, qor_clock::SharedClock clock) {
  co_await send_abort_and_close(std::move(conn), std::move(send), reason, std::move(clock));
  qor_applog::info(kTarget, "pairing aborted here", {qor_applog::text("reason", reason.text())});
}

// The phone's form hands the reason back as the error that its join ends with, where abort logs it
// instead.
asio::awaitable<JoinError> phone_abort(qor_quic::Connection conn, qor_quic::SendStream send,
                                       AbortReason reason, qor_clock::SharedClock clock) {
  co_await send_abort_and_close(std::move(conn), std::move(send), reason, std::move(clock));
  co_return JoinError::ended(reason);
}

}  // namespace qor_net::pairing
