#pragma once
// What the frame functions need of a stream. The QUIC layer's send and
// receive halves meet these as they are; `MemoryReader` and `MemoryWriter`
// (memory_stream.hpp) meet them without a network.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "qor/quic/error.hpp"
#include "qor/quic/stream.hpp"

namespace qor_net::frame {

using qor_quic::Task;

// Reads at least one byte into the buffer, waiting when none has arrived;
// no value once the stream ended and everything was read.
template <class S>
concept ByteSource = requires(S& s, std::span<std::uint8_t> buf) {
  {
    s.read_some(buf)
    } -> std::same_as<Task<std::expected<std::optional<std::size_t>, qor_quic::Error>>>;
};

// Takes every byte of the span or fails; the span need only live until the
// call returns.
template <class S>
concept ByteSink = requires(S& s, std::span<const std::uint8_t> data) {
  { s.write_all(data) } -> std::same_as<Task<std::expected<void, qor_quic::Error>>>;
};

}  // namespace qor_net::frame
