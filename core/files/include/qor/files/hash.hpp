#pragma once
// BLAKE3 hashing of whole files, also of files that may still be changing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "qor/files/error.hpp"
#include "qor/files/file_stat.hpp"
#include "qor/record/formats/hasher.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_files {

using qor_record::ids::Hash32;

// Files are read in chunks of this size through one buffer per call. A
// chunk that stays in the core's own cache is hashed where the kernel just
// copied it; a larger buffer gains no fewer calls worth having and, on a
// busy machine, sends the hasher out to slower memory. Plain reads rather
// than a mapping, since a file cut short under a mapping kills the process.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// A BLAKE3 hasher that a caller can continue (for resumed partial files).
using Hasher = qor_record::crypto::Hasher;

struct HashedFile {
  Hash32 hash;
  std::uint64_t bytes = 0;
};

// Failures: "open" and "read" with the path.
std::expected<HashedFile, qor_files::error::IndexError> hash_file(
    const std::filesystem::path& path);

struct WatchedHash {
  Hash32 hash;
  FileStat before;
  FileStat after;
  std::uint64_t bytes = 0;
  // Everything that was read, when the file was small enough to keep.
  std::optional<std::vector<std::uint8_t>> whole;
};
struct SkippedHash {
  FileStat before;
};

// Opens the file, takes its stat (before) and asks `skip`; when it says
// yes nothing is read. Otherwise hashes the file and takes the stat again
// (after): the caller tells from before, after and the count whether the
// file changed while it was read. Never blocks on what is not a regular
// file: that fails with `std::errc::invalid_argument`. A file of at most
// `keep_up_to` bytes (by its first stat) is read in one piece and handed
// back in `whole`, so that a caller wanting more of it reads it only once.
std::expected<std::variant<WatchedHash, SkippedHash>, std::error_code> hash_file_watching(
    const std::filesystem::path& path, const std::function<bool(const FileStat&)>& skip,
    std::size_t keep_up_to = 0);

}  // namespace qor_files
