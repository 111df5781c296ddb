/*
 * Keeps each key item in its own file of one folder. Both writers first fill a private temporary
 * file, sync it and hold a lock on it; `store` then renames it over the old file, while `create`
 * links it to a name that must still be free. Clean-up takes the same lock to tell leftovers from
 * files still being written, so a writer must not release it before the final name is set. Changes
 * of names are followed by a flush of the folder.
 */
#include "qor/crypto/keystore/file_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "qor/crypto/random.hpp"
#include "qor/fsutil/flush.hpp"
#include "qor/fsutil/write.hpp"
#include "qor/log/ids.hpp"
#include "unique_fd.hpp"

namespace qor_crypto::keystore::linux {

namespace fs = std::filesystem;
using detail::UniqueFd;

namespace {

// With the pause below, a writer waits about one second in all before it gives up.
constexpr int kLockTries = 100;
constexpr auto kLockPause = std::chrono::milliseconds(10);

KeyStoreError fixed(std::string text) { return KeyStoreError::unavailable(std::move(text)); }

// A temporary file that is complete, synced and still locked.
struct Temporary {
  fs::path path;
  // Closing this descriptor releases the lock, so it travels with the path until the file has its
  // final name.
  UniqueFd fd;
};

// Errors that mean flock does not work on this file system, as opposed to a lock held by someone
// else.
bool locks_unsupported(int err) { return err == EOPNOTSUPP || err == ENOTSUP || err == ENOLCK; }

// Makes the file under a random name, checks its mode, locks it, then writes and syncs. Once the
// file exists, each failure goes through `fail`, which removes it again.
KeyStoreResult<Temporary> write_temporary(const fs::path& folder, KeyItem item,
                                          std::span<const std::uint8_t> bytes) {
  if (auto dir = checked_dir(folder, true); !dir) return std::unexpected(dir.error());
  auto random = random::random_bytes<8>();
  if (!random) return std::unexpected(fixed(random.error().message()));
  Temporary tmp;
  // The eight random bytes keep writers of the same item apart; the shape of the name must keep
  // matching is_temporary_name, or leftovers are not found.
  tmp.path = folder / fmt::format("{}.{}.tmp", key_file_name(item), qor_log::ids::hex(random->bytes()));
  // O_EXCL refuses a name that already exists, a link included, so the bytes go into a file made
  // by this call.
  tmp.fd = UniqueFd(::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tmp.fd) return std::unexpected(unavailable("writing the key file", errno));

  auto fail = [&](KeyStoreError e) -> KeyStoreResult<Temporary> {
    ::unlink(tmp.path.c_str());
    tmp.fd.reset();
    return std::unexpected(std::move(e));
  };
  auto fail_errno = [&](int err) { return fail(unavailable("writing the key file", err)); };

  struct stat st {};
  if (::fstat(tmp.fd.get(), &st) != 0) return fail_errno(errno);
  // 077 covers all rights of group and others: 0600 leaves 0 and passes, 0644 leaves 044 and
  // fails. This comes before any key byte is written.
  if ((st.st_mode & 077) != 0) {
    return fail(fixed(
        "writing the key file: this file system does not keep a new file private (its mode is not 0600)"));
  }
  // The new file can be locked for a moment by a clean-up that found it between open and flock, so
  // a busy lock is tried again.
  for (int attempt = 1;; ++attempt) {
    if (::flock(tmp.fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    // Writing goes on without a lock here; clean_up cannot get one on such a file system either,
    // so it leaves the file alone.
    if (locks_unsupported(err)) break;
    if (err != EWOULDBLOCK) return fail_errno(err);
    if (attempt >= kLockTries) {
      return fail(fixed("writing the key file: another program keeps the new key file locked"));
    }
    std::this_thread::sleep_for(kLockPause);
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = qor_fsutil::write_all(tmp.fd.get(), text); !written) {
    return fail_errno(written.error().errno_value());
  }
  // Synced before it gets its final name, so that after a crash that name does not lead to a
  // half-written key.
  if (auto synced = qor_fsutil::flush::sync_file(tmp.fd.get()); !synced) {
    return fail_errno(synced.error().errno_value());
  }
  return tmp;
}

// The length test keeps one dot from serving twice: for a key file "k" the prefix is "k.", and
// "k.tmp" has 5 characters where 6 are needed, while "k.ab.tmp" passes.
bool is_temporary_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  for (KeyItem item : kKeyItems) {
    std::string prefix = fmt::format("{}.", key_file_name(item));
    if (name.starts_with(prefix) && name.size() >= prefix.size() + 4) return true;
  }
  return false;
}

}  // namespace

// A caller can pass its own link function; null selects the system's.
FileKeyStore::FileKeyStore(fs::path folder, LinkCall link)
    : folder_(std::move(folder)), link_(link ? link : &::link) {}

std::shared_ptr<FileKeyStore> FileKeyStore::shared(fs::path folder) {
  return std::make_shared<FileKeyStore>(std::move(folder));
}

// A missing folder or file is an empty result, not an error. Links and files above the size limit
// are refused.
KeyStoreResult<std::optional<SecretBytes>> FileKeyStore::load(KeyItem item) {
  auto dir = checked_dir(folder_, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::nullopt;
  fs::path path = key_file(item);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(unavailable("looking at the key file", errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(fixed("a link is in the key file's place"));
  // Non-blocking so that a pipe put in the file's place cannot hang the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The file may have changed since lstat: O_NOFOLLOW fails on a link put there meanwhile, and a
  // file gone by now counts as not stored.
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(unavailable("reading the key file", errno));
  }
  // Asks again through the descriptor, so the size belongs to the file that is really read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unavailable("reading the key file", errno));
  // The size on disk only sizes the buffer once it is known to be small; a
  // file that grows while it is read is cut off at the same limit.
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    return std::unexpected(unavailable("reading the key file", EFBIG));
  }
  SecretBytes bytes(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  // Holds key bytes on the stack, so each way out after the first read wipes it.
  std::uint8_t chunk[256];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      wipe(chunk, sizeof chunk);
      return std::unexpected(unavailable("reading the key file", errno));
    }
    if (n == 0) break;
    // Compares with the room left before appending: with 100 bytes left, a chunk of 101 is
    // refused.
    if (static_cast<std::size_t>(n) > kMaxKeyFileSize - bytes.size()) {
      wipe(chunk, sizeof chunk);
      return std::unexpected(unavailable("reading the key file", EFBIG));
    }
    bytes.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
  }
  wipe(chunk, sizeof chunk);
  return std::optional<SecretBytes>(std::move(bytes));
}

// Replaces whatever the item held. Rename swaps the file in one step, so a reader finds either the
// old key or the new one, and a failed rename leaves the old one in place.
KeyStoreResult<void> FileKeyStore::store(KeyItem item, std::span<const std::uint8_t> bytes) {
  auto tmp = write_temporary(folder_, item, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  fs::path path = key_file(item);
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(tmp->path.c_str());
    return std::unexpected(unavailable("renaming the key file", err));
  }
  // The lock is given up only now that the file no longer has a temporary name.
  tmp->fd.reset();
  return flush_dir(folder_);
}

// Stores the item only if it has no file yet. The result is true when one was already there, which
// stays untouched, and false when this call made it.
KeyStoreResult<bool> FileKeyStore::create(KeyItem item, std::span<const std::uint8_t> bytes) {
  auto tmp = write_temporary(folder_, item, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  fs::path path = key_file(item);
  // Unlike rename, link fails with EEXIST instead of replacing, so of two creators at once only
  // one succeeds.
  int linked = link_(tmp->path.c_str(), path.c_str());
  int err = linked == 0 ? 0 : errno;
  // The temporary name goes in either case; after a successful link the data stays reachable under
  // the final name.
  tmp->fd.reset();
  ::unlink(tmp->path.c_str());
  if (linked != 0) {
    if (err == EEXIST) return true;
    // EPERM is what Linux reports when the file system has no hard links.
    if (err == EPERM || err == EOPNOTSUPP || err == ENOTSUP) {
      return std::unexpected(unavailable(
          "naming the key file (this file system has no hard links, so a key file cannot be made safely on it)",
          err));
    }
    return std::unexpected(unavailable("naming the key file", err));
  }
  if (auto flushed = flush_dir(folder_); !flushed) return std::unexpected(flushed.error());
  return false;
}

KeyStoreResult<void> FileKeyStore::delete_item(KeyItem item) {
  auto dir = checked_dir(folder_, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  if (::unlink(key_file(item).c_str()) != 0) {
    // Already gone is the wanted state, so deleting twice succeeds.
    if (errno == ENOENT) return {};
    return std::unexpected(unavailable("deleting the key file", errno));
  }
  return flush_dir(folder_);
}

// Moves a key file to a ".lost-" name without overwriting an earlier one. It links the new name
// and then unlinks the old, since a rename would replace a file already there.
KeyStoreResult<void> FileKeyStore::set_aside(KeyItem item, std::uint64_t stamp) {
  auto dir = checked_dir(folder_, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  fs::path path = key_file(item);
  bool linked = false;
  // Up to 100 names are tried: for stamp 5 they end in ".lost-5", then ".lost-5-1" up to
  // ".lost-5-99".
  for (int n = 0; n <= 99 && !linked; ++n) {
    std::string name = n == 0 ? fmt::format("{}.lost-{}", key_file_name(item), stamp)
                              : fmt::format("{}.lost-{}-{}", key_file_name(item), stamp, n);
    if (link_(path.c_str(), (folder_ / name).c_str()) == 0) {
      linked = true;
    } else if (errno == ENOENT) {
      // There is no key file to move, which counts as done.
      return {};
    } else if (errno != EEXIST) {
      return std::unexpected(unavailable("renaming the lost key file", errno));
    }
  }
  if (!linked) return std::unexpected(fixed("every name for the lost key file is taken"));
  // The new name must be on disk before the old one goes, or a crash could lose both.
  if (auto flushed = flush_dir(folder_); !flushed) return flushed;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(unavailable("taking the lost key file's old name away", errno));
  }
  return flush_dir(folder_);
}

// Removes temporary files left by writers that stopped midway. A single file that cannot be
// checked, opened or locked is passed over without an error.
KeyStoreResult<void> FileKeyStore::clean_up() {
  auto dir = checked_dir(folder_, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  auto names = names_in_dir(folder_, is_temporary_name);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    fs::path path = folder_ / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Unlink removes the link itself, not its target. No lock is needed, as writers here make
    // regular files.
    if (S_ISLNK(st.st_mode)) {
      ::unlink(path.c_str());
    } else if (S_ISREG(st.st_mode)) {
      // A writer holds its temporary file locked until it is named; only a
      // file nobody holds is a leftover.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      // LOCK_NB makes a file in use fail at once instead of waiting for its writer. The lock is
      // still held during the unlink and ends when `fd` closes.
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    }
  }
  return {};
}

}  // namespace qor_crypto::keystore::linux
