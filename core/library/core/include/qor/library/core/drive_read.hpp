#pragma once
// How a put-back reads each piece of a drive's copy: read(2), unless a test
// plays a drive that fails its reads or goes away part way.

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace qor_library::core::drive_back {

using PieceReader = ssize_t (*)(int fd, void* buffer, std::size_t size);

// Null: read(2).
inline std::atomic<PieceReader> PIECE_READER{nullptr};

}  // namespace qor_library::core::drive_back
