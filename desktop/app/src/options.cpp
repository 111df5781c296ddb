/*
 * Turns the program's arguments into a command and an optional relay, or into one line of text
 * saying what is wrong. The relay options come out first, since the command parser accepts at most
 * one argument and would refuse them.
 */
#include <fmt/format.h>

#include "qor/desktop/app/entry.hpp"
#include "qor/engine/runloop/relay.hpp"
#include "qor/text/utf8.hpp"

namespace qor_desktop {

std::expected<Command, std::string> parse_command(const std::vector<std::string_view>& args) {
  if (args.empty()) return Command::run;
  if (args.size() > 1) return std::unexpected(std::string(kAtMostOne));
  const auto a = args.front();
  if (a == "--autostart") return Command::autostart;
  if (a == "--show") return Command::show;
  if (a == "--quit") return Command::quit;
  if (a == "--remove-autostart") return Command::remove_autostart;
  return std::unexpected(fmt::format("unknown option {}", qor_text::to_valid_utf8(a)));
}

std::expected<std::optional<RelayGiven>, std::string> take_relay_options(
    std::vector<std::string_view>& args) {
  std::optional<std::string_view> url;
  std::optional<std::string_view> anchors;
  std::vector<std::string_view> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = args[i];
    if (a != "--relay" && a != "--relay-anchors") {
      rest.push_back(a);
      continue;
    }
    // The next argument is the value whatever it looks like, so in "--relay --show" the URL is
    // "--show". An option given twice keeps its last value.
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", a));
    (a == "--relay" ? url : anchors) = args[++i];
  }
  if (!url && !anchors) return std::nullopt;
  if (!url) return std::unexpected(std::string("--relay-anchors goes with --relay"));
  if (!url->empty()) {
    if (auto parsed = qor_engine::parse_relay_address(*url); !parsed)
      return std::unexpected(fmt::format("--relay: not a relay address: {}", parsed.error()));
  }
  RelayGiven given{std::string(*url), std::nullopt};
  if (anchors) {
    std::error_code ec;
    // Made absolute against the current folder now, because later starts may run from another one.
    auto file = std::filesystem::absolute(*anchors, ec);
    if (anchors->empty() || ec)
      return std::unexpected(std::string("--relay-anchors needs a PEM file"));
    given.anchors = std::move(file);
  }
  // Changed only on success; after an error the caller's list is as it was.
  args = std::move(rest);
  return given;
}

}  // namespace qor_desktop
