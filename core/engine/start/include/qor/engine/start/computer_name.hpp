#pragma once
// This computer's name as the family sees it: the name the options carry,
// else the "pretty" host name the system keeps for people
// (PRETTY_HOSTNAME in /etc/machine-info), else the network host name, else
// "this computer".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor_engine {

inline constexpr std::string_view kFallbackComputerName = "this computer";

struct NameSources {
  std::filesystem::path machine_info = "/etc/machine-info";
  // The host name; none when the system gives none.
  std::function<std::optional<std::string>()> host_name;
};

// The system's own sources.
NameSources system_name_sources();

// The value of PRETTY_HOSTNAME in the text of a machine-info file, quotes
// undone and trimmed; none when absent, empty or not valid UTF-8.
std::optional<std::string> pretty_host_name(std::string_view machine_info);

std::string computer_name(std::string_view from_options, const NameSources& sources);

}  // namespace qor_engine
