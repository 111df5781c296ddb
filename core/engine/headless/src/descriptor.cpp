/*
 * Puts the API's base address and both tokens into a JSON file that a client finds either whole or
 * not at all. The text is written and flushed to a temporary file, which is then renamed over the
 * target. A failure up to the rename leaves an older descriptor as it was.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qor/engine/headless/headless.hpp"
#include "qor/files/fsutil/flush.hpp"
#include "qor/files/fsutil/write.hpp"

namespace qor_engine::headless {

namespace {

std::string errno_text(std::string_view what, int e) {
  return std::string(what) + ": " + std::error_code(e, std::generic_category()).message();
}

// Overwrites the token text before the memory goes back.
struct Wiped {
  std::string text;
  // Unlike a plain memset, explicit_bzero is not optimised away although the string dies right
  // after.
  ~Wiped() { ::explicit_bzero(text.data(), text.size()); }
};

}  // namespace

std::expected<std::filesystem::path, std::string> write_descriptor(
    const std::filesystem::path& folder, std::string_view base, std::string_view token,
    std::string_view media_token) {
  Wiped body{nlohmann::json{{"base", base}, {"token", token}, {"media_token", media_token}}.dump()};
  const auto target = folder / kDescriptorName;
  // Kept in the same folder so that the rename replaces the target in one step. A leftover of this
  // name is removed first, because O_EXCL refuses an existing file.
  const auto temporary = folder / (std::string(kDescriptorName) + ".tmp");
  ::unlink(temporary.c_str());
  // Made 0600 from the start: the tokens are never readable by others,
  // not even for a moment.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text("could not make " + temporary.string(), errno));
  auto written = qor_files::fsutil::write_all(fd, body.text);
  auto synced = written ? qor_files::fsutil::flush::sync_file(fd)
                        : std::expected<void, qor_files::fsutil::SysError>{};
  ::close(fd);
  if (!written || !synced) {
    ::unlink(temporary.c_str());
    return std::unexpected("could not write " + temporary.string());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const int e = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(errno_text("could not put " + target.string() + " in place", e));
  }
  // The rename changes the folder, so that is flushed as well. A failure here is ignored: the
  // descriptor is already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)qor_files::fsutil::flush::sync_file(dir);
    ::close(dir);
  }
  return target;
}

}  // namespace qor_engine::headless
