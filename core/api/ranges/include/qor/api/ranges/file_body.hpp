#pragma once
// Part of an open file sent as a streamed body: pieces of at most 256 KiB,
// each read on the blocking pool only when the client has taken the one
// before, so a client that reads slowly or not at all holds one piece and
// no thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qor/api/http/message.hpp"

namespace qor_api::ranges {

inline constexpr std::size_t kPieceSize = 256 * 1024;

// Takes `fd` (closed when the body is dropped: when it has been sent, or
// when the client goes). A file that turns out shorter than `offset +
// length` ends the body early, which closes the connection.
std::shared_ptr<http::BodyStream> file_body(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace qor_api::ranges
