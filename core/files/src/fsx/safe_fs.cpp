/*
 * Changes files so that a reader finds the old or the new content whole, and notes each path in
 * own_ before touching it. The main path is durable_write: it writes a temporary file beside the
 * target, flushes it, reads it back, compares the hashes and only then gives it the real name.
 * Append, cut and rewrite_open work on the file in place instead. Before many of the system calls
 * step runs a hook, whose error is handled like a failure of the call itself.
 */
#include "qor/files/safe_fs.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "qor/files/durable.hpp"
#include "qor/files/fsutil/flush.hpp"
#include "qor/files/fsutil/write.hpp"
#include "qor/files/platform.hpp"
#include "qor/files/write_turn.hpp"

namespace qor_files {

namespace fs = std::filesystem;
using qor_files::fsutil::flush::again_while_interrupted;

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  if (auto r = qor_files::fsutil::write_all(fd, bytes); !r) return r.error().error_code();
  return {};
}

std::error_code flush_fd(int fd) {
  if (auto r = qor_files::fsutil::flush::sync_file(fd); !r) return r.error().error_code();
  return {};
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name from a sequence must stay inside the folder it is placed in.
bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The temporary file is always one we make ourselves: a leftover from an
// interrupted write goes first, and the new one must not already exist, so
// that a link planted under its name (the folder may sit on a shared volume)
// can neither redirect the write elsewhere nor end up renamed in place of
// the real file.
int open_fresh_tmp(const fs::path& tmp, unsigned mode = 0666) {
  // ENOENT is the usual case: no leftover was there.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
}

// "PATH.<16 hex digits>.tmp", or nothing when no random bytes came.
std::optional<fs::path> own_tmp_name(const fs::path& path) {
  unsigned char random[8];
  std::size_t got = 0;
  while (got < sizeof random) {
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until all 8
    // are there.
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = ".";
  // High half first: the byte 0xA7 adds "a7".
  for (unsigned char b : random) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  suffix += ".tmp";
  fs::path p = path;
  p += suffix;
  return p;
}

bool locks_unsupported(int e) { return e == EOPNOTSUPP || e == ENOTSUP || e == ENOLCK; }

// Takes the exclusive lock of an own temporary file on a descriptor of its
// own; -1 with errno when it cannot be had. A file system without locks
// gets no lock (and 0 descriptors are never returned for it).
constexpr int kLockTries = 100;
// With 100 tries there are at most 99 pauses, so a busy lock is given up after about one second.
constexpr auto kLockPause = std::chrono::milliseconds(10);
int lock_tmp(const fs::path& tmp, bool& unsupported) {
  unsupported = false;
  // A flock belongs to the open file, not to the process. Taken on a descriptor of its own, it
  // stays when durable_write closes the one it wrote through.
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // Kept because close may change errno, which the caller reads after a -1.
    const int e = errno;
    if (e == EINTR) continue;
    if (locks_unsupported(e)) {
      ::close(fd);
      unsupported = true;
      return -1;
    }
    if (e != EWOULDBLOCK || attempt >= kLockTries) {
      ::close(fd);
      errno = e;
      return -1;
    }
    std::this_thread::sleep_for(kLockPause);
  }
}

std::string octal_mode(unsigned mode) {
  std::string out = "0";
  // Takes three bits at a time from the top: 0600 gives 6, 0 and 0 behind the leading "0".
  for (int shift = 6; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

}  // namespace

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The hook goes into a copy, so the object this is called on keeps the hook it had.
SafeFs SafeFs::with_step_hook(StepHook hook) const {
  SafeFs copy = *this;
  copy.hook_ = std::make_shared<const StepHook>(std::move(hook));
  return copy;
}

// An empty code means go on, also when no hook is set; an error makes the caller skip the real
// call.
std::error_code SafeFs::step(std::string_view name, const fs::path& file) const {
  if (!hook_ || !*hook_) return {};
  return (*hook_)(name, file);
}

// Shared by durable_write and rename_no_replace. When it returns an error, the source is still
// under its old name and the caller decides what becomes of it.
std::error_code SafeFs::rename_step(const fs::path& from, const fs::path& to, bool replace) const {
  if (const std::error_code hooked = step("rename", to)) {
    // Stands in for a file system that lacks the exclusive rename.
    if (replace || !platform::no_replace_unsupported(hooked)) return hooked;
    if (auto r = platform::rename_over_placeholder(from, to); !r) return r.error().error();
  } else if (auto r = platform::rename(from, to, replace); !r) {
    return r.error().error();
  }
  // The new name is durable only once its folder is flushed. The rename has happened by then, so a
  // failed flush is reported and not returned.
  flush_dir_after(to.parent_path(), "rename");
  return {};
}

Result<Hash32> SafeFs::write_replace(const fs::path& path, std::string_view bytes) const {
  return durable_write(path, bytes, {});
}

Result<Hash32> SafeFs::write_new(const fs::path& path, std::string_view bytes) const {
  return durable_write(path, bytes, {.existing = Existing::keep});
}

Result<Hash32> SafeFs::write_via_tmp(const fs::path& path, std::string_view bytes,
                                     bool replace) const {
  return durable_write(path, bytes, {.existing = replace ? Existing::replace : Existing::keep});
}

Result<Hash32> SafeFs::write_with(const fs::path& path, std::string_view bytes,
                                  const WriteOptions& options) const {
  return durable_write(path, bytes, options);
}

// Returns the hash of the bytes, and only after the file on disk was read back with the same hash.
// Failures from the write up to the rename or link remove the temporary file and leave the target
// as it was.
Result<Hash32> SafeFs::durable_write(const fs::path& path, std::string_view bytes,
                                     const WriteOptions& options) const {
  // Writers of one path share the tmp_sibling name; if they overlapped, one would unlink the file
  // the other is still writing.
  return with_write_turn(path, [&]() -> Result<Hash32> {
    fs::path tmp = tmp_sibling(path);
    if (options.own_tmp) {
      auto own = own_tmp_name(path);
      if (!own) return std::unexpected(IndexError::io("write", tmp, errno_code(errno)));
      tmp = std::move(*own);
    }
    // Both are noted before the first change, so is_own already knows them when the change can be
    // seen.
    own_->note(path);
    own_->note(tmp);
    Hasher hasher;
    hasher.update(bytes);
    const Hash32 expected = hasher.finalize();
    // The hasher's state keeps the last bytes written, and some files are
    // secrets (a device key).
    explicit_bzero(&hasher, sizeof hasher);

    // The lock of an own temporary file, held until it is renamed or gone.
    int lock_fd = -1;
    // Closing the descriptor gives the lock back, on each way out of the function. It refers to
    // lock_fd, which is still -1 here and is set further down.
    struct LockRelease {
      int& fd;
      ~LockRelease() {
        if (fd >= 0) ::close(fd);
      }
    } release{lock_fd};

    // The error code is built by the caller before the unlink in here can change errno.
    auto fail_write = [&](std::error_code ec) {
      ::unlink(tmp.c_str());
      return std::unexpected(IndexError::io("write", tmp, ec));
    };
    const int fd = options.own_tmp
                       ? ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(options.mode))
                       : open_fresh_tmp(tmp, options.mode);
    if (fd < 0) return fail_write(errno_code(errno));
    if (options.own_tmp) {
      bool unsupported = false;
      lock_fd = lock_tmp(tmp, unsupported);
      // A file system without locks is no failure: the write goes on without one.
      if (lock_fd < 0 && !unsupported) {
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(IndexError::io("lock", tmp, errno_code(e)));
      }
    }
    std::error_code ec;
    // Some file systems ignore the mode given to open, so it is asked back from the descriptor.
    // This comes before the first byte is written, so a refused secret never reaches the disk.
    if (options.must_stay_private) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        ec = errno_code(errno);
      } else if ((st.st_mode & 077) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(IndexError(IndexError::Invalid{
            "this file system does not keep a new file private (its mode is not " +
            octal_mode(options.mode & 0700) + ")"}));
      }
    }
    if (!ec) ec = step("write", tmp);
    if (!ec) ec = write_all(fd, bytes);
    if (!ec) ec = step("sync", tmp);
    // Must come before the rename: otherwise a crash could leave the real name on a file whose
    // content never reached the disk.
    if (!ec) ec = flush_fd(fd);
    // A close can report a late write error (network file systems).
    if (::close(fd) != 0 && !ec && errno != EINTR) ec = errno_code(errno);
    if (ec) return fail_write(ec);

    if (auto hook_ec = step("read back", tmp)) {
      ::unlink(tmp.c_str());
      return std::unexpected(IndexError::io("read", tmp, hook_ec));
    }
    // Opened anew by its name, so the check covers the file that is about to be renamed, not just
    // the buffer in memory.
    auto back = hash_file(tmp);
    if (!back) {
      ::unlink(tmp.c_str());
      return std::unexpected(back.error());
    }
    if (back->hash != expected) {
      ::unlink(tmp.c_str());
      return std::unexpected(IndexError(IndexError::HashMismatch{expected, back->hash}));
    }

    // link fails with EEXIST when the target exists, so an existing file is kept without a
    // separate look. The temporary name goes in both cases; after a success the content lives on
    // under path.
    if (options.existing == Existing::keep_by_link) {
      std::error_code link_ec = step("link", path);
      if (!link_ec && ::link(tmp.c_str(), path.c_str()) != 0) link_ec = errno_code(errno);
      ::unlink(tmp.c_str());
      if (link_ec) return std::unexpected(IndexError::io("link", path, link_ec));
      flush_dir_after(path.parent_path(), "link");
      return expected;
    }
    if (const std::error_code rename_ec =
            rename_step(tmp, path, options.existing == Existing::replace)) {
      ::unlink(tmp.c_str());
      return std::unexpected(IndexError::io("rename", path, rename_ec));
    }
    return expected;
  });
}

// Leaves out the flushes, the read-back and the hash. Readers still see the old or the new file
// whole, but after a crash the new content may be missing, so it fits only content that can be
// made again.
Result<void> SafeFs::write_replace_unflushed(const fs::path& path, std::string_view bytes) const {
  return with_write_turn(path, [&]() -> Result<void> {
    const fs::path tmp = tmp_sibling(path);
    own_->note(path);
    own_->note(tmp);
    const int fd = open_fresh_tmp(tmp);
    std::error_code ec;
    if (fd < 0) {
      ec = errno_code(errno);
    } else {
      ec = step("write", tmp);
      if (!ec) ec = write_all(fd, bytes);
      if (::close(fd) != 0 && !ec && errno != EINTR) ec = errno_code(errno);
    }
    if (ec) {
      ::unlink(tmp.c_str());
      return std::unexpected(IndexError::io("write", tmp, ec));
    }
    ec = step("rename", path);
    if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = errno_code(errno);
    if (ec) {
      ::unlink(tmp.c_str());
      return std::unexpected(IndexError::io("rename", path, ec));
    }
    return {};
  });
}

// Works on the caller's open descriptor and leaves it open. There is no temporary file here: once
// the file is emptied, a failure leaves it empty or partly written.
Result<void> SafeFs::rewrite_open(int fd, const fs::path& path, std::string_view bytes) const {
  own_->note(path);
  std::error_code ec;
  // ftruncate does not move the file position; without the lseek, writing could start far in and
  // leave zeros before it.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) ec = errno_code(errno);
  if (!ec) ec = write_all(fd, bytes);
  if (!ec) ec = flush_fd(fd);
  if (ec) return std::unexpected(IndexError::io("write", path, ec));
  return {};
}

// The file must exist already, as it is opened without O_CREAT. On success the bytes are flushed;
// on failure the file is cut back to the size it had before.
std::expected<void, AppendFailure> SafeFs::append(const fs::path& path,
                                                  std::string_view bytes) const {
  own_->note(path);
  std::error_code ec = step("open", path);
  const int fd = ec ? -1 : again_while_interrupted([&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  });
  if (!ec && fd < 0) ec = errno_code(errno);
  if (ec) return std::unexpected(AppendFailure{IndexError::io("open", path, ec)});
  struct stat st {};
  // The size to go back to must be taken before the write. If 30 of 50 new bytes reach a file of
  // 100, it is cut from 130 to 100 again.
  if (::fstat(fd, &st) != 0) {
    ec = errno_code(errno);
    ::close(fd);
    return std::unexpected(AppendFailure{IndexError::io("size", path, ec)});
  }
  ec = step("append", path);
  if (!ec) ec = write_all(fd, bytes);
  if (!ec) ec = step("sync", path);
  if (!ec) ec = flush_fd(fd);
  if (!ec) {
    // The bytes are on disk; a failing close changes nothing about that.
    ::close(fd);
    return {};
  }
  // Whatever part of the bytes reached the file goes again.
  AppendFailure failure{IndexError::io("append", path, ec)};
  // cut_fd returns an empty code on success, so cut_back is true only when the old length was
  // restored and flushed.
  failure.cut_back = !cut_fd(fd, path, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return std::unexpected(std::move(failure));
}

// Leaves closing the descriptor to the caller. The flush makes the new length last through a
// crash.
std::error_code SafeFs::cut_fd(int fd, const fs::path& path, std::uint64_t length) const {
  std::error_code ec = step("cut", path);
  if (!ec &&
      again_while_interrupted([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }) != 0) {
    ec = errno_code(errno);
  }
  if (!ec) ec = step("sync", path);
  if (!ec) ec = flush_fd(fd);
  return ec;
}

// ftruncate also lengthens: a length beyond the end fills the file up with zeros.
Result<void> SafeFs::cut(const fs::path& path, std::uint64_t length) const {
  own_->note(path);
  std::error_code ec = step("open", path);
  const int fd =
      ec ? -1 : again_while_interrupted([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
  if (!ec && fd < 0) ec = errno_code(errno);
  if (ec) return std::unexpected(IndexError::io("open", path, ec));
  ec = cut_fd(fd, path, length);
  ::close(fd);
  if (ec) return std::unexpected(IndexError::io("cut", path, ec));
  return {};
}

Result<void> SafeFs::remove_file(const fs::path& path) const {
  own_->note(path);
  std::error_code ec = step("delete", path);
  // A file that is already gone counts as deleted.
  if (!ec && ::unlink(path.c_str()) != 0 && errno != ENOENT) ec = errno_code(errno);
  if (ec) return std::unexpected(IndexError::io("delete", path, ec));
  return {};
}

// Calls itself for the parent first, so folders are made from the top down: with only "a" there,
// "a/b/c" makes "a/b" and then "a/b/c". An empty path or an existing folder ends the recursion.
Result<void> SafeFs::create_dir_all(const fs::path& folder) const {
  if (folder.empty() || is_dir(folder)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto r = create_dir_all(parent); !r) return r;
  }
  own_->note(folder);
  if (auto ec = step("create folder", folder))
    return std::unexpected(IndexError::io("create folder", folder, ec));
  if (::mkdir(folder.c_str(), 0777) != 0) {
    int e = errno;
    if (e == EEXIST) {
      // Another writer made it meanwhile.
      if (is_dir(folder)) return {};
      // Something other than a folder holds the name; ENOTDIR says that more clearly than EEXIST.
      e = ENOTDIR;
    }
    return std::unexpected(IndexError::io("create folder", folder, errno_code(e)));
  }
  flush_dir_after(parent, "new folder");
  return {};
}

// rmdir refuses a folder that still has entries, so nothing in it can be lost; the result is
// ignored on purpose.
void SafeFs::remove_empty_dir(const fs::path& folder) const {
  own_->note(folder);
  ::rmdir(folder.c_str());
}

Result<void> SafeFs::rename_no_replace(const fs::path& from, const fs::path& to) const {
  own_->note(from);
  own_->note(to);
  if (const std::error_code ec = rename_step(from, to, false)) {
    return std::unexpected(IndexError::io("rename", to, ec));
  }
  return {};
}

// Flushes the target folder once the file has its name; place_unflushed leaves that to its caller,
// who can then move many files and flush once.
Result<fs::path> SafeFs::place(const fs::path& from, const fs::path& folder,
                               NameSequence& names) const {
  auto placed = place_unflushed(from, folder, names);
  if (placed) flush_dir_after(folder, "rename");
  return placed;
}

// Tries one name after another until one is free and returns the path used. It ends with
// names_exhausted when the sequence runs out or after kPlaceAttempts tries.
Result<fs::path> SafeFs::place_unflushed(const fs::path& from, const fs::path& folder,
                                         NameSequence& names) const {
  if (auto r = create_dir_all(folder); !r) return std::unexpected(r.error());
  for (unsigned attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    auto name = names.next();
    if (!name) break;
    const fs::path candidate = folder / *name;
    // A name like "../x" holds a slash and would lead out of the folder, so it ends the call
    // instead of being skipped.
    if (!single_component(*name)) {
      return std::unexpected(
          IndexError::io("rename", candidate, std::make_error_code(std::errc::invalid_argument)));
    }
    own_->note(candidate);
    // The rename itself finds out whether the name is free. Looking first would leave a gap in
    // which another writer could take it.
    auto moved = platform::rename(from, candidate, false);
    if (moved) return candidate;
    // Only a taken name is worth another try; other errors would most likely meet the next name
    // too.
    if (moved.error().error() == std::errc::file_exists) {
      names.taken(*name);
      continue;
    }
    return std::unexpected(IndexError::io("rename", candidate, moved.error().error()));
  }
  return std::unexpected(IndexError::names_exhausted());
}

// Unlike the renames, this returns a failed flush of the folder as an error. The link exists by
// then and is not taken back.
std::expected<void, std::error_code> SafeFs::hard_link(const fs::path& existing,
                                                       const fs::path& link) const {
  own_->note(link);
  if (::link(existing.c_str(), link.c_str()) != 0) return std::unexpected(errno_code(errno));
  const fs::path parent = link.parent_path().empty() ? fs::path(".") : link.parent_path();
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code(errno));
  const std::error_code ec = flush_fd(fd);
  ::close(fd);
  if (ec) return std::unexpected(ec);
  return {};
}

Result<void> SafeFs::set_modified(const fs::path& path, std::int64_t ms) const {
  // The one value whose size cannot be taken; nothing to do for it.
  if (ms == std::numeric_limits<std::int64_t>::min()) return {};
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the modification time in times[1] is set.
  times[0].tv_nsec = UTIME_OMIT;
  std::int64_t secs = ms / 1000;
  std::int64_t rem_ms = ms % 1000;
  // The nanoseconds must not be negative: -1500 ms divides into -1 s and -500 ms, which becomes -2
  // s and 500 ms.
  if (rem_ms < 0) {
    rem_ms += 1000;
    secs -= 1;
  }
  times[1].tv_sec = static_cast<time_t>(secs);
  times[1].tv_nsec = static_cast<long>(rem_ms * 1'000'000);
  own_->note(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IndexError::io("set file time", path, errno_code(errno)));
  const int r = ::futimens(fd, times);
  // Read before close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (r != 0) return std::unexpected(IndexError::io("set file time", path, errno_code(e)));
  return {};
}

// Opens a file to be continued, keeping what it already holds. The old content is read once, so
// that hasher and len cover it and later bytes can simply be added to both.
Result<PartFile> SafeFs::open_part(const fs::path& path) const {
  if (auto r = create_dir_all(path.parent_path()); !r) return std::unexpected(r.error());
  own_->note(path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IndexError::io("open", path, errno_code(errno)));
  // From here on part owns the descriptor, and its destructor closes it on the error returns
  // below.
  PartFile part(fd, Hasher{}, 0, path);
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IndexError::io("read", path, errno_code(errno)));
    }
    if (n == 0) break;
    part.hasher.update(std::span<const std::uint8_t>(buf.get(), static_cast<std::size_t>(n)));
    part.len += static_cast<std::uint64_t>(n);
  }
  if (::lseek(fd, 0, SEEK_END) < 0)
    return std::unexpected(IndexError::io("seek", path, errno_code(errno)));
  return part;
}

}  // namespace qor_files
