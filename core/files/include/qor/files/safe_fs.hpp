#pragma once
// The one writer of files that matter: state files of the library and the
// app-data folder, placed photos, partial files of transfers. A file is
// written through a temporary sibling that is synced, read back and
// compared by hash before one rename puts it in place, and the folder is
// flushed so the rename survives a power cut. Every path about to change
// is noted in `OwnChanges` first. All operations block on the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/files/hash.hpp"
#include "qor/files/own_changes.hpp"

namespace qor_files {

using qor_files::error::IndexError;
template <class T>
using Result = std::expected<T, IndexError>;

// The names `place` tries, wanted name first, then numbered variants.
class NameSequence {
 public:
  virtual ~NameSequence() = default;
  // The next candidate; none when no name is left.
  virtual std::optional<std::string> next() = 0;
  // The last candidate turned out to be taken.
  virtual void taken(std::string_view name) = 0;
};

// A partial file opened to continue: positioned at its end, with a hasher
// that has consumed every byte already there.
class PartFile {
 public:
  PartFile(int fd, Hasher hasher, std::uint64_t len, std::filesystem::path path)
      : fd_(fd), hasher(hasher), len(len), path(std::move(path)) {}
  ~PartFile();
  PartFile(PartFile&& o) noexcept
      : fd_(o.fd_), hasher(o.hasher), len(o.len), path(std::move(o.path)) {
    o.fd_ = -1;
  }
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;

 public:
  Hasher hasher;
  std::uint64_t len;
  std::filesystem::path path;
};

// How a durable write treats a file already at the target path.
enum class Existing : std::uint8_t {
  replace,
  // The write fails with "file exists"; an atomic rename that never
  // replaces (or, where the file system has none, a placeholder taken first).
  keep,
  // The same through a hard link, so that not even a crash can leave an
  // empty or partial file in the target's place. Fails on a file system
  // without hard links (step "link").
  keep_by_link,
};

struct WriteOptions {
  Existing existing = Existing::replace;
  // The new file's mode before the umask.
  unsigned mode = 0666;
  // For secrets: a file system that gives the new file group or other bits
  // (one that keeps no modes) fails the write (`Invalid`).
  bool must_stay_private = false;
  // A temporary name of its own, "PATH.<16 hex digits>.tmp", held under an
  // exclusive lock (flock) until it is renamed or removed: for folders that
  // other processes write too and whose clean-up removes only leftovers
  // nobody holds. Otherwise "PATH.tmp". A lock held by another program for
  // a second fails the write (step "lock", EWOULDBLOCK).
  bool own_tmp = false;
};

// How a failed `append` left the file.
struct AppendFailure {
  // Io with op "open", "size" (its length could not be read) or "append"
  // (the bytes could not be written or flushed).
  IndexError error;
  // Whether the file is back at the length it had; when not, part of the
  // new bytes may have stayed at its end.
  bool cut_back = true;
};

class SafeFs {
 public:
  // For tests: called before each step that changes the disk, with the file
  // concerned: "write", "sync", "read back", "rename" and "link" of the
  // durable writes; "open", "append", "sync" and "cut" of appends and cuts;
  // "delete" and "create folder". A returned error makes the step fail with
  // it, as the system call would (an exclusive rename failing as
  // unsupported takes the placeholder way); the hook may also change the
  // file.
  using StepHook =
      std::function<std::error_code(std::string_view step, const std::filesystem::path& file)>;

  explicit SafeFs(std::shared_ptr<OwnChanges> own) : own_(std::move(own)) {}
  static SafeFs make(qor_clock::SharedClock clock) {
    return SafeFs(OwnChanges::make(std::move(clock)));
  }
  SafeFs with_step_hook(StepHook hook) const;

  const std::shared_ptr<OwnChanges>& own_changes() const { return own_; }

  // Durable writes; the result is the BLAKE3 hash of the bytes.
  Result<Hash32> write_replace(const std::filesystem::path& path, std::string_view bytes) const;
  Result<Hash32> write_new(const std::filesystem::path& path, std::string_view bytes) const;
  Result<Hash32> write_via_tmp(const std::filesystem::path& path, std::string_view bytes,
                               bool replace) const;
  Result<Hash32> write_with(const std::filesystem::path& path, std::string_view bytes,
                            const WriteOptions& options) const;

  // Pretty JSON (two spaces), a final line feed, written as `write_replace`.
  template <class T>
  Result<void> write_json(const std::filesystem::path& path, const T& value) const {
    std::string text;
    try {
      text = nlohmann::ordered_json(value).dump(2);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(IndexError::json(path, e.what()));
    }
    text.push_back('\n');
    if (auto r = write_replace(path, text); !r) return std::unexpected(r.error());
    return {};
  }

  // For files that can be made again (previews): no sync, no read-back.
  Result<void> write_replace_unflushed(const std::filesystem::path& path,
                                       std::string_view bytes) const;
  // Replaces the content of a file kept open (lock files).
  Result<void> rewrite_open(int fd, const std::filesystem::path& path,
                            std::string_view bytes) const;

  // Adds bytes at the end of an existing file and flushes them. A failure
  // after the file was opened cuts it back to its old length, so that it
  // never keeps part of the bytes unless the cut fails too.
  std::expected<void, AppendFailure> append(const std::filesystem::path& path,
                                            std::string_view bytes) const;
  // Shortens an existing file to `length` bytes, flushed; Io with op "open"
  // or "cut".
  Result<void> cut(const std::filesystem::path& path, std::uint64_t length) const;

  // A missing file is no failure.
  Result<void> remove_file(const std::filesystem::path& path) const;
  // The folder and its missing parents; a name taken by something that is
  // not a folder fails with "not a directory".
  Result<void> create_dir_all(const std::filesystem::path& folder) const;
  // Removes the folder when it is empty; failures are ignored.
  void remove_empty_dir(const std::filesystem::path& folder) const;
  Result<void> rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) const;
  // Moves a finished file into `folder` under the first free name of the
  // sequence; the final path.
  Result<std::filesystem::path> place(const std::filesystem::path& from,
                                      const std::filesystem::path& folder,
                                      NameSequence& names) const;
  // As `place`, leaving the folder's flush to the caller: several files
  // placed into one folder then share one flush (`flush_dir_after`), which
  // the caller makes before it tells anyone that they are stored.
  Result<std::filesystem::path> place_unflushed(const std::filesystem::path& from,
                                                const std::filesystem::path& folder,
                                                NameSequence& names) const;
  std::expected<void, std::error_code> hard_link(const std::filesystem::path& existing,
                                                 const std::filesystem::path& link) const;
  // Sets only the modification time (ms since the epoch, may be negative).
  Result<void> set_modified(const std::filesystem::path& path, std::int64_t ms) const;
  Result<PartFile> open_part(const std::filesystem::path& path) const;

 private:
  std::error_code step(std::string_view name, const std::filesystem::path& file) const;
  // The hooked rename, then the flush of the target's folder.
  std::error_code rename_step(const std::filesystem::path& from, const std::filesystem::path& to,
                              bool replace) const;
  // Cuts an open file to `length` and flushes it.
  std::error_code cut_fd(int fd, const std::filesystem::path& path, std::uint64_t length) const;
  Result<Hash32> durable_write(const std::filesystem::path& path, std::string_view bytes,
                               const WriteOptions& options) const;

  std::shared_ptr<OwnChanges> own_;
  std::shared_ptr<const StepHook> hook_;
};

// The number of tries `place` makes before it gives up.
inline constexpr unsigned kPlaceAttempts = 10'000;

}  // namespace qor_files
