#pragma once
// The two halves of a QUIC stream. A handle is movable, not copyable: each
// half has one writer or one reader at a time. Handles may be used from any
// thread; the work runs on the endpoint's strand.
//
// Dropping a send half that was neither finished nor reset finishes it;
// dropping a receive half before its end asks the peer to stop sending
// (code 0).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "qor/quic/error.hpp"

namespace qor_quic {

namespace detail {
class StreamState;
class ConnOwner;
}  // namespace detail

template <typename T>
using Task = boost::asio::awaitable<T>;

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  std::int64_t id() const;
  bool valid() const { return state_ != nullptr; }

  // Takes as many bytes as flow control and the send buffer allow, at least
  // one, waiting for room when there is none.
  Task<std::expected<std::size_t, Error>> write(std::span<const std::uint8_t> data);
  Task<std::expected<void, Error>> write_all(std::span<const std::uint8_t> data);
  // Ends the stream after the bytes written so far.
  std::expected<void, Error> finish();
  // Abandons the stream; the peer's reader sees a reset with this code.
  std::expected<void, Error> reset(std::uint64_t code);
  // Waits until the peer acknowledged every byte and the end (no value) or
  // asked this side to stop sending (its code).
  Task<std::expected<std::optional<std::uint64_t>, Error>> stopped();

 private:
  friend class detail::StreamState;
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnOwner> owner, std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::ConnOwner> owner_;
  std::shared_ptr<detail::StreamState> state_;
  bool finished_ = false;
  bool reset_ = false;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  std::int64_t id() const;
  bool valid() const { return state_ != nullptr; }

  // Reads what has arrived, at least one byte, waiting when nothing has. No
  // value means the peer finished the stream and everything was read.
  Task<std::expected<std::optional<std::size_t>, Error>> read_some(std::span<std::uint8_t> buf);
  // Fills the buffer; returns fewer bytes only when the stream ended first.
  Task<std::expected<std::size_t, Error>> read_exact(std::span<std::uint8_t> buf);
  // Asks the peer to stop sending; its writer sees this code.
  std::expected<void, Error> stop(std::uint64_t code);

 private:
  friend class detail::StreamState;
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnOwner> owner, std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::ConnOwner> owner_;
  std::shared_ptr<detail::StreamState> state_;
  bool stopped_ = false;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace qor_quic
