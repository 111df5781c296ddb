/*
 * Works out where the single-copy socket and lock live and makes sure that folder belongs to this
 * user alone. The environment is read once into a PlaceEnv, and the functions after it work from
 * their arguments, so tests can pass their own values. runtime_place picks the folder,
 * socket_folder swaps it when the socket path would be too long, and prepare_socket_folder makes
 * and checks the result.
 */
#include "qor/desktop/instance/place.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_desktop::instance {

InstanceError InstanceError::io(int err, std::string_view what) {
  const std::error_code ec(err, std::generic_category());
  return {Kind::io, ec, fmt::format("{}: {}", what, ec.message())};
}

std::string_view InstanceError::code() const {
  switch (kind_) {
    case Kind::not_closed: return "run_folder_not_closed";
    case Kind::no_place: return "no_run_place";
    case Kind::io: break;
  }
  return "io";
}

}  // namespace qor_desktop::instance

namespace qor_desktop::instance::imp {

namespace fs = std::filesystem;

PlaceEnv PlaceEnv::from_process() {
  PlaceEnv env;
  // An unset variable leaves the optional empty. A variable set to an empty string is stored as
  // such and turned down later by runtime_place.
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr) env.xdg_runtime_dir = v;
  env.uid = ::getuid();
  return env;
}

std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

Place runtime_place(const PlaceEnv& env) {
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty() &&
      fs::path(*env.xdg_runtime_dir).is_absolute()) {
    return {fs::path(*env.xdg_runtime_dir) / "quorrel", std::string(kBaseName)};
  }
  return {fs::path(fmt::format("/tmp/quorrel-{}", env.uid)), std::string(kBaseName)};
}

bool uses_short_folder(const Place& place) {
  return (place.folder / (place.name + ".sock")).native().size() > kMaxSocketPath;
}

fs::path socket_folder(const Place& place, uid_t uid) {
  if (!uses_short_folder(place)) return place.folder;
  // The name depends on nothing but the uid and the long folder's path, so a sender and a listener
  // reach the same folder without talking to each other.
  return fs::path(fmt::format("/tmp/qor-run-{}-{:x}", uid, fnv1a_32(place.folder.native())));
}

std::expected<void, InstanceError> make_closed_folder(const fs::path& folder, uid_t uid) {
  // EEXIST is no failure here, because the check below judges an existing folder just like a new
  // one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        InstanceError::io(errno, fmt::format("cannot make {}", folder.native())));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(
        InstanceError::io(errno, fmt::format("cannot read {}", folder.native())));
  }
  // The mask keeps the file type and the group and other permission bits. Mode 040700 masks to
  // 040000 and passes, while 040770 leaves 040070 and is refused. Since lstat doesn't follow
  // links, a link shows its own type and is refused too.
  if (st.st_uid != uid || (st.st_mode & 0170077) != 0040000) {
    return std::unexpected(InstanceError(
        InstanceError::Kind::not_closed, std::make_error_code(std::errc::permission_denied),
        fmt::format(
            "the folder for the single-copy socket is not this user's own closed folder: {}",
            folder.native())));
  }
  return {};
}

std::expected<fs::path, InstanceError> prepare_socket_folder(const Place& place, uid_t uid) {
  // The place folder's parent is the session's runtime folder or /tmp; only
  // the last level is ours, and it is checked whoever made it.
  if (auto r = make_closed_folder(place.folder, uid); !r) return std::unexpected(r.error());
  const fs::path folder = socket_folder(place, uid);
  // When the path fits, both folders are the same and the check above already covered it.
  if (folder != place.folder) {
    if (auto r = make_closed_folder(folder, uid); !r) return std::unexpected(r.error());
  }
  return folder;
}

}  // namespace qor_desktop::instance::imp
