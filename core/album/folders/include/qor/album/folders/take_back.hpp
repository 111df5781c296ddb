#pragma once
// What taking back old album folders reads of the file system that a test
// cannot arrange: a folder's birth time, and a removal that fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "qor/album/folders/entries.hpp"

namespace qor_album::folders {

// The birth time in milliseconds since 1970 from what statx gave; none
// when `stx_mask` lacks the birth time (file systems that keep none).
std::optional<std::int64_t> birth_ms_of(std::uint32_t stx_mask, std::int64_t tv_sec,
                                        std::uint32_t tv_nsec);

// The folder's birth time, without following a symbolic link; none when it
// cannot be read or the file system keeps none.
std::optional<std::int64_t> folder_birth_ms(const std::filesystem::path& folder);

struct TakeBackSeams {
  // Instead of `folder_birth_ms`.
  std::function<std::optional<std::int64_t>(const std::filesystem::path&)> birth_ms;
  // Instead of the removal of a spare link.
  std::function<Result<void>(const std::filesystem::path&)> remove_file;
};

}  // namespace qor_album::folders
