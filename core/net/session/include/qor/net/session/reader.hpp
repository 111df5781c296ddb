#pragma once
// The reader of a session's control stream: a task that reads it frame by
// frame into a queue whose room is bounded in bytes (32 MiB of frames), and
// the queue's receiving end, `FrameRx`. A message waits for room before it
// is queued, so while the session takes nothing the reader reads nothing;
// after 60 s without room the stream is given up with an error queued
// behind the messages already there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/mpsc.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/select.hpp"
#include "qor/async/semaphore.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/cbor/value.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/frame/frame_error.hpp"
#include "qor/quic/stream.hpp"

namespace qor_net::session {

inline constexpr std::size_t kReaderRoom = 33'554'432;
inline constexpr std::chrono::seconds kRoomWait{60};

// One queued item: a message or the error that ended the reader, and the
// room it holds (none for an error).
struct ReaderItem {
  std::expected<qor_cbor::Map, frame::FrameError> result;
  std::optional<qor_async::Semaphore::Permit> room;
};

namespace detail {
// Fired when the receiving end goes, so that a reader waiting for room ends.
struct ReaderGone {
  qor_async::Notify notify;
};
}  // namespace detail

class FrameRx {
 public:
  FrameRx(qor_async::mpsc::Receiver<ReaderItem> rx, std::shared_ptr<detail::ReaderGone> gone)
      : rx_(std::move(rx)), gone_(std::move(gone)) {}
  FrameRx(FrameRx&&) noexcept = default;
  FrameRx& operator=(FrameRx&&) noexcept = default;
  ~FrameRx();

  // The next message or frame error, its room given back; none once the
  // reader ended and every item was taken.
  qor_async::asio::awaitable<std::optional<std::expected<qor_cbor::Map, frame::FrameError>>> recv();
  // The next item if one is queued now; room still held.
  std::optional<ReaderItem> try_take();

 private:
  qor_async::mpsc::Receiver<ReaderItem> rx_;
  std::shared_ptr<detail::ReaderGone> gone_;
};

namespace detail {

void log_stayed_full(std::chrono::seconds waited);

template <frame::ByteSource S>
qor_async::asio::awaitable<void> read_loop(S stream, qor_async::mpsc::Sender<ReaderItem> tx,
                                           std::shared_ptr<ReaderGone> gone, std::size_t room,
                                           std::chrono::nanoseconds wait,
                                           qor_clock::SharedClock clock) {
  qor_async::Semaphore sem(room);
  for (;;) {
    auto frame = co_await frame::read_frame_sized(stream, frame::max_frame);
    if (!frame) {
      (void)tx.try_send(ReaderItem{std::unexpected(std::move(frame.error())), std::nullopt});
      co_return;
    }
    if (!*frame) co_return;  // the stream ended at a frame boundary
    const std::size_t need = std::min<std::size_t>(
        {(*frame)->size, room, std::size_t{std::numeric_limits<std::uint32_t>::max()}});
    auto got = co_await qor_async::select(sem.acquire(need), qor_async::sleep(clock, wait),
                                          gone->notify.notified());
    if (got.index() == 2 || tx.is_closed()) co_return;
    if (got.index() == 1) {
      log_stayed_full(std::chrono::duration_cast<std::chrono::seconds>(wait));
      (void)tx.try_send(ReaderItem{
          std::unexpected(frame::FrameError::stream("the queue of the control stream stayed full")),
          std::nullopt});
      co_return;
    }
    if (!tx.try_send(ReaderItem{std::move((*frame)->map), std::get<0>(std::move(got))})) co_return;
  }
}

}  // namespace detail

// Starts the reader on `stream` with the given room and longest wait for
// room (on `clock`); the task is detached.
template <frame::ByteSource S>
FrameRx spawn_reader_with(const qor_async::asio::any_io_executor& ex, S stream, std::size_t room,
                          std::chrono::nanoseconds wait, qor_clock::SharedClock clock) {
  auto [tx, rx] = qor_async::mpsc::channel<ReaderItem>(std::numeric_limits<std::size_t>::max() / 2);
  auto gone = std::make_shared<detail::ReaderGone>();
  qor_async::spawn(
      ex, detail::read_loop(std::move(stream), std::move(tx), gone, room, wait, std::move(clock)))
      .detach();
  return FrameRx(std::move(rx), std::move(gone));
}

// Defined in src/session.cpp: g++ compiles the reader's coroutines into
// each file that includes a function that instantiates them, used or not.
FrameRx spawn_reader(const qor_async::asio::any_io_executor& ex, qor_quic::RecvStream stream,
                     qor_clock::SharedClock clock);

}  // namespace qor_net::session
