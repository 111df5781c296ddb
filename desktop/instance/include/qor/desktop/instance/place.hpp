#pragma once
// Where the single copy keeps its lock and socket (the run place), and the
// folder checks that keep another user from planting either.
//
// The run place is `$XDG_RUNTIME_DIR/quorrel` when that variable holds an
// absolute path, else `/tmp/quorrel-<uid>`. A socket address holds at most
// 103 bytes of path: a longer one moves to the short folder
// `/tmp/qor-run-<uid>-<FNV-1a-32 of the place folder, hex>`, which a sender
// works out the same way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "qor/desktop/instance/error.hpp"

namespace qor_desktop::instance::imp {

inline constexpr std::size_t kMaxSocketPath = 103;
inline constexpr std::string_view kBaseName = "qor";

struct Place {
  std::filesystem::path folder;
  std::string name;
  bool operator==(const Place&) const = default;
};

// What the run place depends on; `from_process` reads the environment.
struct PlaceEnv {
  std::optional<std::string> xdg_runtime_dir;
  uid_t uid = 0;
  static PlaceEnv from_process();
};

// 32-bit FNV-1a with the standard offset basis and prime.
std::uint32_t fnv1a_32(std::string_view bytes);

Place runtime_place(const PlaceEnv& env);
// The folder of the lock and socket files: the place folder, or the short
// folder under /tmp when the socket path would be too long.
std::filesystem::path socket_folder(const Place& place, uid_t uid);
// True when `socket_folder` is the short folder under /tmp.
bool uses_short_folder(const Place& place);

// Makes `folder` (mode 0700, one level, an existing one accepted) and
// requires that it is, without following a link, a folder owned by `uid`
// that gives nothing to group or others.
std::expected<void, InstanceError> make_closed_folder(const std::filesystem::path& folder,
                                                      uid_t uid);
// Makes the lock and socket folder of `place`, ready for the files.
std::expected<std::filesystem::path, InstanceError> prepare_socket_folder(const Place& place,
                                                                          uid_t uid);

}  // namespace qor_desktop::instance::imp
