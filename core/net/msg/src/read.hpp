#pragma once
// Shorthands for message decoders: each read either stores its value or
// returns the first MsgError from the decoder.

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <expected>

#include "qor/cbor/value.hpp"
#include "qor/net/msg/msg_error.hpp"

// `target = *expr`, or return expr's error from the enclosing function.
#define QOR_MSG_READ(target, expr)                                     \
  do {                                                                 \
    auto qor_msg_read_ = (expr);                                       \
    if (!qor_msg_read_) return std::unexpected(qor_msg_read_.error()); \
    target = std::move(*qor_msg_read_);                                \
  } while (0)

namespace qor_net::msg::detail {

// For lists bounded only by the frame they travel in.
inline constexpr std::size_t no_count_limit = std::numeric_limits<std::size_t>::max();

// A message reader's result as the protocol's message enumeration.
template <class Out, class M>
std::expected<Out, MsgError> as_msg(std::expected<M, MsgError> r) {
  if (!r) return std::unexpected(r.error());
  return Out{std::move(*r)};
}

// A list of byte strings as one CBOR array.
inline qor_cbor::Value bytes_array(const std::vector<qor_cbor::Bytes>& items) {
  qor_cbor::Array out;
  out.reserve(items.size());
  for (const auto& b : items) out.emplace_back(b);
  return qor_cbor::Value(std::move(out));
}

}  // namespace qor_net::msg::detail
