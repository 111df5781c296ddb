#pragma once
// The `quorrel` program's entry: at most one option, the one-shot actions
// (--show, --quit, --remove-autostart) and the run of the application. A
// start may also be given this computer's relay (--relay URL, with
// --relay-anchors PEM for a relay with a certificate of its own making; an
// empty URL is local-only), which is kept for the starts after.
//
// Exit codes: 0 normal end or a signal delivered; 1 no running copy to
// reach; 2 bad options; 3 the engine did not stop in time at quit; 4 the
// engine's task failed at quit; 5 the start could not go on (single copy,
// listener, folders, loop); 6 the autostart entry could not be removed;
// 101 the application context could not be built.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_desktop {

enum class Command { run, autostart, show, quit, remove_autostart };

inline constexpr std::string_view kAtMostOne =
    "at most one option: --autostart, --show, --quit or --remove-autostart";
inline constexpr std::string_view kPageOrigin = "qor://localhost";

// The command of the arguments after the program's path, or the line to
// print (exit 2).
std::expected<Command, std::string> parse_command(const std::vector<std::string_view>& args);

struct RelayGiven {
  std::string url;
  std::optional<std::filesystem::path> anchors;  // absolute
};

// Takes the relay options out of `args` (what is left goes to
// parse_command); none when there were none, or the line to print (exit 2).
std::expected<std::optional<RelayGiven>, std::string> take_relay_options(
    std::vector<std::string_view>& args);

// `$XDG_DATA_HOME/quorrel` when that is absolute, else `<home>/.local/share/
// quorrel` with `HOME` when absolute, else the user's home from the
// password database; none when there is no home at all.
std::optional<std::filesystem::path> app_data_folder(
    const std::optional<std::string>& xdg_data_home, const std::optional<std::string>& home,
    const std::optional<std::string>& passwd_home);

int main(int argc, char** argv);
int run_app(bool autostart);

}  // namespace qor_desktop
