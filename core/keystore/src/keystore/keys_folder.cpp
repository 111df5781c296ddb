// Steps on the keys folder that the key-file store and the use marker share.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "qor/files/fsutil/flush.hpp"
#include "qor/files/fsutil/private.hpp"
#include "qor/keystore/file_store.hpp"
#include "unique_fd.hpp"

namespace qor_keystore::linux {

namespace fs = std::filesystem;

// The error number goes in twice, as words for people and as an error_code for code that needs the
// cause. It is passed by value, so the formatting here cannot disturb it even though callers hand
// over errno.
KeyStoreError unavailable(std::string_view context, int error_number) {
  return KeyStoreError::unavailable(
      fmt::format("{}: {}", context, std::generic_category().message(error_number)),
      std::error_code(error_number, std::generic_category()));
}

// Gives true for a folder ready to use, false when there is none, and an error when it must not be
// used. With `make` set, the folder is created first and then has to pass the same checks as an
// existing one.
KeyStoreResult<bool> checked_dir(const fs::path& folder, bool make, std::string_view make_context) {
  if (make) {
    if (auto made = qor_files::fsutil::make_folders(folder); !made)
      return std::unexpected(unavailable(make_context, made.error().errno_value()));
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(unavailable("looking at the keys folder", errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(KeyStoreError::unavailable(
        "the keys folder is not a folder of its own (a link or a file is in its place)"));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(KeyStoreError::unavailable("the keys folder belongs to another user"));
  }
  // Any right for group or others is taken away: 0755 & 077 is 055, so the mode becomes 0700,
  // while a folder already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(unavailable("closing the keys folder to other users", errno));
  }
  return true;
}

// Syncing a file does not by itself make its entry in the folder durable; after a create, rename
// or delete the folder needs a sync of its own.
KeyStoreResult<void> flush_dir(const fs::path& folder) {
  detail::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(unavailable("flushing the keys folder", errno));
  if (auto synced = qor_files::fsutil::flush::sync_file(fd.get()); !synced) {
    return std::unexpected(unavailable("flushing the keys folder", synced.error().errno_value()));
  }
  return {};
}

KeyStoreResult<std::vector<std::string>> names_in_dir(const fs::path& folder,
                                                      bool (*keep)(std::string_view name)) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    // No folder means no names, which is not a failure.
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(unavailable("listing the keys folder", errno));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    // The name is copied because the next readdir may overwrite the entry. `keep` is also asked
    // about "." and "..", and the order is whatever the folder yields.
    if (keep(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace qor_keystore::linux
