#pragma once
// Which programs show or open a path on each kind of host, as pure
// functions of the host's facts, so that every host's plan can be tested on
// any host.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor/open_in_system/paths.hpp"

namespace qor_open_in_system {

enum class HostKind : std::uint8_t { windows = 0, macos = 1, linux_desktop = 2 };

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What the engine learnt of its host once, at start.
struct HostFacts {
  std::string system_root;  // Windows only
  EnvList kept_env;
  std::optional<std::filesystem::path> opener;       // e.g. xdg-open
  std::optional<std::filesystem::path> dbus_sender;  // dbus-send
  std::optional<std::filesystem::path> mime_query;   // xdg-mime
  HostKind kind = HostKind::linux_desktop;
};

struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvList env;  // the child's whole environment
  // A MIME query program asked first whether anything handles folders.
  std::optional<std::filesystem::path> check;
  bool any_exit = false;
  bool operator==(const Launch&) const = default;
};

// The system shell's own "open the folder with this item selected" call.
struct ShellCall {
  std::filesystem::path path;
  bool operator==(const ShellCall&) const = default;
};
using Step = std::variant<Launch, ShellCall>;

enum class PlanFailure : std::uint8_t { refused = 0, no_plan = 1 };

std::expected<std::vector<Launch>, PlanFailure> plans(HostKind kind, const HostFacts& facts,
                                                      OpenAction action,
                                                      const std::filesystem::path& path);
std::expected<std::vector<Step>, PlanFailure> steps(HostKind kind, const HostFacts& facts,
                                                    OpenAction action,
                                                    const std::filesystem::path& path);

// "file://" and the path's bytes, every byte but A-Z a-z 0-9 - . / _ ~
// written as %XX in upper-case hex.
std::string file_uri(std::string_view path);
EnvList unix_env(const HostFacts& facts);

}  // namespace qor_open_in_system
