#pragma once
// Frames: how every peer message travels on a QUIC stream. A frame is a
// 4-byte big-endian body length followed by the body, one deterministic CBOR
// map of 1 to 1048576 bytes. Frames follow each other with nothing between.
//
//   co_await write_frame(bi.send, msg);                  // one write-all
//   auto got = co_await read_frame(bi.recv, max_frame);  // map, or no frame at a clean end
//
// The reader checks an announced length before it allocates, so a peer can
// never make it hold more than the limit for one frame; after too_long or
// empty the rest of that frame is left unread and the stream is of no
// further use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "qor/cbor/value.hpp"
#include "qor/net/frame/frame_error.hpp"
#include "qor/net/frame/stream.hpp"

namespace qor_net::frame {

// The largest body: 1 MiB.
inline constexpr std::size_t max_frame = 1048576;
inline constexpr std::size_t prefix_size = 4;
// The most CBOR items (every value, map keys and containers too) one body
// may hold. The fullest real messages, a replica list page of 2,000 items
// and an inventory of 5,000 buckets, hold about 60,000; a body of a million
// one-byte items would be a million values in memory.
inline constexpr std::uint64_t max_frame_items = 262'144;

// A received map with the frame's size on the wire (body + prefix).
struct SizedFrame {
  qor_cbor::Map map;
  std::size_t size = 0;
};

// The prefix and body of one frame in one new buffer; too_long with the
// body's length when it is over the limit. The map is not changed.
std::expected<qor_cbor::Bytes, FrameError> encode_frame(const qor_cbor::Map& map);

// A received body: exactly one deterministic CBOR item, and a map, of at
// most max_frame_items items.
std::expected<qor_cbor::Map, FrameError> decode_body(std::span<const std::uint8_t> body);

// The body length a complete prefix announces, checked against `max` (never
// more than max_frame): empty for 0, too_long above it.
std::expected<std::size_t, FrameError> body_length(
    std::span<const std::uint8_t, prefix_size> prefix, std::size_t max);

// Encodes the map and hands the whole frame to the stream; nothing is
// written when it cannot be encoded. Neither finishes the stream nor waits
// for the peer to acknowledge.
template <ByteSink S>
Task<std::expected<void, FrameError>> write_frame(S& stream, const qor_cbor::Map& map) {
  auto bytes = encode_frame(map);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto written = co_await stream.write_all(*bytes);
  if (!written) co_return std::unexpected(write_error(written.error()));
  co_return std::expected<void, FrameError>{};
}

namespace detail {

// Fills `buf` from the stream. Returns how many bytes came before the
// stream ended (buf.size() when it did not).
template <ByteSource S>
Task<std::expected<std::size_t, FrameError>> fill(S& stream, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(read_error(n.error()));
    if (!*n) break;
    got += **n;
  }
  co_return got;
}

}  // namespace detail

// Reads one frame and gives its map with its size on the wire; no frame when
// the stream ended cleanly before a prefix byte. Every caller passes
// max_frame as `max`; a larger value is treated as max_frame.
template <ByteSource S>
Task<std::expected<std::optional<SizedFrame>, FrameError>> read_frame_sized(S& stream,
                                                                            std::size_t max) {
  std::array<std::uint8_t, prefix_size> prefix{};
  auto got = co_await detail::fill(stream, prefix);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got == 0) co_return std::nullopt;
  if (*got < prefix_size) co_return std::unexpected(FrameError::truncated());

  auto length = body_length(prefix, max);
  if (!length) co_return std::unexpected(std::move(length.error()));

  // Not zeroed first: every byte is read into it before it is decoded.
  const auto body = std::make_unique_for_overwrite<std::uint8_t[]>(*length);
  got = co_await detail::fill(stream, std::span(body.get(), *length));
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got < *length) co_return std::unexpected(FrameError::truncated());

  auto map = decode_body(std::span<const std::uint8_t>(body.get(), *length));
  if (!map) co_return std::unexpected(std::move(map.error()));
  co_return SizedFrame{std::move(*map), *length + prefix_size};
}

// read_frame_sized without the size.
template <ByteSource S>
Task<std::expected<std::optional<qor_cbor::Map>, FrameError>> read_frame(S& stream,
                                                                         std::size_t max) {
  auto r = co_await read_frame_sized(stream, max);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!*r) co_return std::nullopt;
  co_return std::move((*r)->map);
}

}  // namespace qor_net::frame
