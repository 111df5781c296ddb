#pragma once
// The page's commands to the shell. The page posts {"cmd": name, "args":
// {...}} and awaits one JSON answer; an unknown name or a missing or
// mistyped argument is refused with an error and does nothing.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qor_desktop::shell {

// A command's answer: a JSON value, or the error the page's promise is
// rejected with.
struct Answer {
  std::optional<nlohmann::json> value;
  std::string error;

  static Answer of(nlohmann::json v) { return {std::move(v), {}}; }
  static Answer refused(std::string why) { return {std::nullopt, std::move(why)}; }
};

using Reply = std::function<void(Answer)>;

// What the commands act on; each may be left empty in tests that do not
// reach it.
struct CommandEffects {
  // The page drew its first screen.
  std::function<void()> page_drawn;
  // The folder dialog, opened in `start` when given; answers the chosen
  // folder or none when cancelled. May answer later.
  std::function<void(std::optional<std::string> start,
                     std::function<void(std::optional<std::string>)>)>
      pick_folder;
  // Hands a link to the system's opener; whether it was started.
  std::function<bool(const std::string&)> open_link;
  // The start-at-sign-in line; none when it could not be found out.
  std::function<std::optional<std::string>()> startup_line;
};

// Runs `message`'s command and calls `reply` once, now or later.
void run_command(const nlohmann::json& message, const CommandEffects& effects, Reply reply);

}  // namespace qor_desktop::shell
