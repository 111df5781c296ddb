#include <fmt/format.h>

#include "qor/desktop/app/entry.hpp"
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

}  // namespace qor_desktop
