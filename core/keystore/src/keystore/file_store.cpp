/*
 * Keeps each key item as a private file in one folder, checking the folder before every operation.
 * Writes go through SafeFs, which fills a temporary file and then names it: by rename when an item
 * may be replaced, by hard link when an existing one must win. Reading, deleting and setting aside
 * use system calls directly, and a missing folder or file counts there as no item, not as a
 * failure. Changes of names are flushed to the folder, and clean_up removes temporary files that
 * no writer holds locked.
 */
#include "qor/keystore/file_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "qor/clock/clock.hpp"
#include "unique_fd.hpp"

namespace qor_keystore::linux {

namespace fs = std::filesystem;
using detail::UniqueFd;

namespace {

KeyStoreError fixed(std::string text) { return KeyStoreError::unavailable(std::move(text)); }

constexpr WriteTexts kKeyFileTexts{"writing the key file", "renaming the key file", "key file"};

// Matches "{key file name}.{something}.tmp". The length test keeps the two dots apart: for a key
// file "a.key", the name "a.key.tmp" has 9 characters where 10 are needed and is left alone, while
// "a.key.7.tmp" has 11 and matches.
bool is_temporary_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  for (KeyItem item : kKeyItems) {
    std::string prefix = fmt::format("{}.", key_file_name(item));
    if (name.starts_with(prefix) && name.size() >= prefix.size() + 4) return true;
  }
  return false;
}

}  // namespace

namespace {

// Only a number from the generic category is taken as an errno; an error of another category
// becomes EIO.
int errno_of(const qor_files::error::IndexError::Io& io) {
  return io.error.category() == std::generic_category() ? io.error.value() : EIO;
}

}  // namespace

// With `keep_existing` the final name is made by link, which fails with EEXIST if it is taken;
// create depends on that to leave another start's key in place. Otherwise the new file replaces
// the old one.
qor_files::WriteOptions private_write(bool keep_existing) {
  return {
      .existing = keep_existing ? qor_files::Existing::keep_by_link : qor_files::Existing::replace,
      .mode = 0600,
      .must_stay_private = true,
      .own_tmp = true,
  };
}

// Gives the errno only if the step that names the finished file failed. An EEXIST from an earlier
// step must not pass for a key that already exists.
std::optional<int> naming_errno(const qor_files::error::IndexError& e) {
  const auto* io = e.get_if<qor_files::error::IndexError::Io>();
  if (io == nullptr || (io->op != "rename" && io->op != "link")) return std::nullopt;
  return errno_of(*io);
}

// Naming failures are taken out first so that they get their own text; whatever remains is
// reported as a failure to write.
KeyStoreError write_failure(const qor_files::error::IndexError& e, const WriteTexts& texts) {
  using qor_files::error::IndexError;
  if (auto err = naming_errno(e)) return unavailable(texts.naming, *err);
  if (const auto* io = e.get_if<IndexError::Io>()) {
    const int err = errno_of(*io);
    // The lock on the new temporary file is held by someone else. With kKeyFileTexts this reads
    // "writing the key file: another program keeps the new key file locked".
    if (io->op == "lock" && err == EWOULDBLOCK) {
      return fixed(
          fmt::format("{}: another program keeps the new {} locked", texts.writing, texts.what));
    }
    return unavailable(texts.writing, err);
  }
  if (const auto* invalid = e.get_if<IndexError::Invalid>()) {
    return fixed(fmt::format("{}: {}", texts.writing, invalid->text));
  }
  return fixed(fmt::format("{}: {}", texts.writing, e.message()));
}

FileKeyStore::FileKeyStore(fs::path folder, std::optional<qor_files::SafeFs> fs)
    : folder_(std::move(folder)),
      fs_(fs ? std::move(*fs) : qor_files::SafeFs::make(qor_clock::SystemClock::shared())) {}

std::shared_ptr<FileKeyStore> FileKeyStore::shared(fs::path folder) {
  return std::make_shared<FileKeyStore>(std::move(folder));
}

KeyStoreResult<std::optional<qor_crypto::SecretBytes>> FileKeyStore::load(KeyItem item) {
  auto dir = checked_dir(folder_, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::nullopt;
  fs::path path = key_file(item);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(unavailable("looking at the key file", errno));
  }
  // This gives a link its own message. One put there after this look is still refused, because
  // O_NOFOLLOW makes the open fail.
  if (S_ISLNK(st.st_mode)) return std::unexpected(fixed("a link is in the key file's place"));
  // Non-blocking so that a pipe put in the file's place cannot hang the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(unavailable("reading the key file", errno));
  }
  // Asks the open descriptor, not the path, so the size belongs to the file that will be read even
  // if the name has changed hands since.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(unavailable("reading the key file", errno));
  // The size on disk only sizes the buffer once it is known to be small; a
  // file that grows while it is read is cut off at the same limit.
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    return std::unexpected(unavailable("reading the key file", EFBIG));
  }
  qor_crypto::SecretBytes bytes(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  std::uint8_t chunk[256];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The chunk may still hold key bytes from an earlier round, so each way out of the loop
      // wipes it.
      qor_crypto::wipe(chunk, sizeof chunk);
      return std::unexpected(unavailable("reading the key file", errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > kMaxKeyFileSize - bytes.size()) {
      qor_crypto::wipe(chunk, sizeof chunk);
      return std::unexpected(unavailable("reading the key file", EFBIG));
    }
    bytes.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
  }
  qor_crypto::wipe(chunk, sizeof chunk);
  return std::optional<qor_crypto::SecretBytes>(std::move(bytes));
}

KeyStoreResult<void> FileKeyStore::store(KeyItem item, std::span<const std::uint8_t> bytes) {
  if (auto dir = checked_dir(folder_, true); !dir) return std::unexpected(dir.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = fs_.write_with(key_file(item), text, private_write(false)); !r) {
    return std::unexpected(write_failure(r.error(), kKeyFileTexts));
  }
  return {};
}

KeyStoreResult<bool> FileKeyStore::create(KeyItem item, std::span<const std::uint8_t> bytes) {
  if (auto dir = checked_dir(folder_, true); !dir) return std::unexpected(dir.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto made = fs_.write_with(key_file(item), text, private_write(true));
  // The result answers "was one already there?": false means this call made the file, true means
  // an existing file was kept and these bytes were not stored.
  if (made) return false;
  if (auto err = naming_errno(made.error())) {
    if (*err == EEXIST) return true;
    // These codes from the link step are taken to mean that the file system has no hard links.
    // There is no fallback to a rename, which could overwrite a key made by another start.
    if (*err == EPERM || *err == EOPNOTSUPP || *err == ENOTSUP) {
      return std::unexpected(
          unavailable("naming the key file (this file system has no hard links, so a key file "
                      "cannot be made safely on it)",
                      *err));
    }
  }
  return std::unexpected(
      write_failure(made.error(), {"writing the key file", "naming the key file", "key file"}));
}

KeyStoreResult<void> FileKeyStore::delete_item(KeyItem item) {
  auto dir = checked_dir(folder_, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  // A file that is already gone is a success, so a delete can be repeated.
  if (::unlink(key_file(item).c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(unavailable("deleting the key file", errno));
  }
  // Without the flush, a power cut could bring the deleted key's name back.
  return flush_dir(folder_);
}

// Gives the file a second name, then takes the old one away, flushing the folder after each step.
// A crash in between leaves the key under both names, never under none.
KeyStoreResult<void> FileKeyStore::set_aside(KeyItem item, std::uint64_t stamp) {
  auto dir = checked_dir(folder_, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  fs::path path = key_file(item);
  bool linked = false;
  // A link fails on a taken name where a rename would overwrite an earlier lost key. For stamp 5
  // the endings tried are ".lost-5", then ".lost-5-1" up to ".lost-5-99", 100 names in all.
  for (int n = 0; n <= 99 && !linked; ++n) {
    std::string name = n == 0 ? fmt::format("{}.lost-{}", key_file_name(item), stamp)
                              : fmt::format("{}.lost-{}-{}", key_file_name(item), stamp, n);
    if (::link(path.c_str(), (folder_ / name).c_str()) == 0) {
      linked = true;
    } else if (errno == ENOENT) {
      // The key file itself is missing, so there is nothing to set aside.
      return {};
    } else if (errno != EEXIST) {
      return std::unexpected(unavailable("renaming the lost key file", errno));
    }
  }
  if (!linked) return std::unexpected(fixed("every name for the lost key file is taken"));
  if (auto flushed = flush_dir(folder_); !flushed) return flushed;
  // The old name may have been removed by someone else meanwhile; the new one is already on disk,
  // so that is no failure.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(unavailable("taking the lost key file's old name away", errno));
  }
  return flush_dir(folder_);
}

KeyStoreResult<void> FileKeyStore::clean_up() {
  auto dir = checked_dir(folder_, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  auto names = names_in_dir(folder_, is_temporary_name);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    fs::path path = folder_ / name;
    struct stat st {};
    // The file may have been named or removed since the folder was listed, so it is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Unlinking removes the link itself, not what it points to. Anything that is neither a link
    // nor a regular file stays.
    if (S_ISLNK(st.st_mode)) {
      ::unlink(path.c_str());
    } else if (S_ISREG(st.st_mode)) {
      // A writer holds its temporary file locked until it is named; only a
      // file nobody holds is a leftover.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      // The lock is tried without waiting, so a writer at work is passed over and does not hold up
      // the start. Closing the descriptor at the end of the block releases the lock.
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    }
  }
  return {};
}

}  // namespace qor_keystore::linux
