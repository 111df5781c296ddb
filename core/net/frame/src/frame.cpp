/*
 * Turns a CBOR map into a length-prefixed frame and back. On the way in, the prefix must pass the
 * length check before a body buffer is sized from it, and only a completely filled body reaches
 * the decoder.
 */
#include "qor/net/frame/frame.hpp"

#include <algorithm>

#include "qor/cbor/decode.hpp"
#include "qor/cbor/encode.hpp"

namespace qor_net::frame {

std::expected<qor_cbor::Bytes, FrameError> encode_frame(const qor_cbor::Map& map) {
  // The map is written in place after room for the prefix, pair by pair as
  // Value::encode would, so neither the map nor the body is copied.
  qor_cbor::Bytes out(prefix_size);
  // Major type 5 is a CBOR map, and its head carries the pair count.
  qor_cbor::write_head(out, 5, map.size());
  for (const auto& [key, value] : map) {
    key.encode_into(out);
    value.encode_into(out);
  }
  const std::size_t body = out.size() - prefix_size;
  if (body > max_frame) return std::unexpected(FrameError::too_long(body));
  // The length is known only now, so the reserved bytes are filled last: 1048576 gives 00 10 00
  // 00.
  out[0] = static_cast<std::uint8_t>(body >> 24);
  out[1] = static_cast<std::uint8_t>(body >> 16);
  out[2] = static_cast<std::uint8_t>(body >> 8);
  out[3] = static_cast<std::uint8_t>(body);
  return out;
}

std::expected<qor_cbor::Map, FrameError> decode_body(std::span<const std::uint8_t> body) {
  auto value = qor_cbor::decode(body, max_frame_items);
  if (!value) return std::unexpected(FrameError::cbor(value.error()));
  qor_cbor::Map* map = value->as_map();
  if (map == nullptr) return std::unexpected(FrameError::not_map());
  return std::move(*map);
}

std::expected<std::size_t, FrameError> body_length(
    std::span<const std::uint8_t, prefix_size> prefix, std::size_t max) {
  // Each byte is widened before the shift, so a high first byte cannot reach an int's sign bit.
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (n == 0) return std::unexpected(FrameError::empty());
  if (n > std::min(max, max_frame)) return std::unexpected(FrameError::too_long(n));
  return n;
}

}  // namespace qor_net::frame
