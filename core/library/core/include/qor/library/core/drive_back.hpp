#pragma once
// Photos put back into the library from a copy on a drive (a Mirror drive's
// copy or its day trash): the copy is streamed into a part file of the
// incoming folder, checked by size and hash, and stored at the person's
// folder through the replica store. The caller finds the copy's file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "qor/files/error.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::core::drive_back {

template <class T>
using Result = std::expected<T, qor_files::error::IndexError>;

// Put-back attempts of this process; makes every transfer ID unique.
inline std::atomic<std::uint64_t> TRIES{0};

// The copy's file, open for reading, with its size and time.
class OpenCopy {
 public:
  OpenCopy(int fd, std::uint64_t size, std::int64_t modified_ms)
      : fd_(fd), size_(size), modified_ms_(modified_ms) {}
  OpenCopy(OpenCopy&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), size_(o.size_), modified_ms_(o.modified_ms_) {}
  OpenCopy& operator=(OpenCopy&&) = delete;
  OpenCopy(const OpenCopy&) = delete;
  ~OpenCopy();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // 0 when the file system gives none.
  std::int64_t modified_ms() const { return modified_ms_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::int64_t modified_ms_;
};

// Io "read" on the path when it cannot be opened or its details read.
Result<OpenCopy> open_copy(const std::filesystem::path& path);

struct NoRoom {
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
  std::uint64_t reserve = 0;
  bool operator==(const NoRoom&) const = default;
};
struct Stored {
  // Relative to the library folder.
  std::string rel_path;
  bool operator==(const Stored&) const = default;
};
struct NotMissing {
  bool operator==(const NotMissing&) const = default;
};
struct WasDeletedHere {
  bool operator==(const WasDeletedHere&) const = default;
};
struct Paused {
  bool operator==(const Paused&) const = default;
};
struct AlreadyHere {
  bool operator==(const AlreadyHere&) const = default;
};

// Why a photo may not be fetched back now.
using Refusal = std::variant<NotMissing, WasDeletedHere, Paused>;
using FetchBack = std::variant<Stored, NotMissing, WasDeletedHere, Paused, NoRoom>;
using BackFromCopy = std::variant<Stored, AlreadyHere, NoRoom>;
using PutBack = std::variant<Stored, AlreadyHere, NoRoom, WasDeletedHere>;

}  // namespace qor_library::core::drive_back
