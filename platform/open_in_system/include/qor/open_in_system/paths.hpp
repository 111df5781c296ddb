#pragma once
// The checks a path passes before any program is shown it: it must lie
// inside the library folder once every link is resolved, and a file handed
// to its default program must be of a known photo or video type.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/clock/clock.hpp"

namespace qor_open_in_system {

// Why a path is not opened; the numbers are the refusal's code.
enum class OpenRefusal : std::uint8_t {
  missing = 0,
  outside_home = 1,
  not_a_file = 2,
  not_a_folder = 3,
  not_openable = 4,
  in_use = 5,
};
std::string_view refusal_name(OpenRefusal r);

enum class OpenAction : std::uint8_t { reveal = 0, folder = 1, file = 2 };

struct Resolved {
  std::filesystem::path path;
  struct stat meta {};
  bool is_file() const { return S_ISREG(meta.st_mode); }
  bool is_folder() const { return S_ISDIR(meta.st_mode); }
};

// Permission refusals are retried four times, 100 ms apart on `clock`: a
// file another program holds may be free a moment later.
std::expected<Resolved, OpenRefusal> resolve_inside(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    const qor_clock::SharedClock& clock);

// Media kinds of the index: 1 photo, 2 video.
std::expected<std::filesystem::path, OpenRefusal> file_to_open(const std::filesystem::path& root,
                                                               const std::filesystem::path& path,
                                                               std::uint8_t media_kind,
                                                               const qor_clock::SharedClock& clock);

// The folder the file manager will show: the parent for a reveal, the
// folder itself, nothing for a file; as UTF-8 text.
std::optional<std::string> folder_shown(OpenAction action, const std::filesystem::path& path);

bool name_has_colon(const std::filesystem::path& path);
// The extension, lowered in A-Z only, equals one of `allowed` exactly.
bool extension_allowed(const std::filesystem::path& path,
                       std::span<const std::string_view> allowed);
// "\\?\UNC\server\x" → "\\server\x"; "\\?\C:\x" → "C:\x"; else unchanged.
std::filesystem::path without_verbatim(const std::filesystem::path& path);

}  // namespace qor_open_in_system
