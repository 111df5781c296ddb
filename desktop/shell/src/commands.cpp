/*
 * Checks a JSON message, its name first and then its arguments, before it runs an effect from `fx`
 * and answers through `reply`. Branches answer before they return, except a folder choice with its
 * effect set: that one answers when the effect calls back. A refusal means a malformed or unknown
 * command; an action that could not be done is answered with false or null.
 */
#include "qor/desktop/shell/commands.hpp"

#include "qor/desktop/shell/rules.hpp"

namespace qor_desktop::shell {

namespace {

using nlohmann::json;

// The named argument when it is a string; none when it is absent; an
// error when it is there with another type.
struct StringArg {
  std::optional<std::string> value;
  bool bad = false;
};

StringArg string_arg(const json& args, const char* name) {
  // JSON null counts as absent, so {"start": null} gives no value and is not bad.
  if (!args.is_object() || !args.contains(name) || args.at(name).is_null()) return {};
  const auto& v = args.at(name);
  if (!v.is_string()) return {std::nullopt, true};
  return {v.get<std::string>(), false};
}

Answer bad_argument(std::string_view name) {
  return Answer::refused("invalid argument `" + std::string(name) + "`: a string is needed");
}

}  // namespace

void run_command(const json& message, const CommandEffects& fx, Reply reply) {
  if (!message.is_object() || !message.contains("cmd") || !message.at("cmd").is_string()) {
    reply(Answer::refused("a command needs a name"));
    return;
  }
  const auto cmd = message.at("cmd").get<std::string>();
  const json args = message.contains("args") ? message.at("args") : json::object();
  // Null arguments pass, and `string_arg` then finds nothing in them.
  if (!args.is_object() && !args.is_null()) {
    reply(Answer::refused("a command's arguments are an object"));
    return;
  }

  if (cmd == "page_drawn") {
    if (fx.page_drawn) fx.page_drawn();
    reply(Answer::of(nullptr));
  } else if (cmd == "pick_folder") {
    auto start = string_arg(args, "start");
    if (start.bad) return reply(bad_argument("start"));
    if (!fx.pick_folder) return reply(Answer::of(nullptr));
    // `reply` is captured by copy because the choice may come after this function has returned. No
    // choice is answered with null.
    fx.pick_folder(start.value, [reply](std::optional<std::string> chosen) {
      reply(Answer::of(chosen ? json(*chosen) : json(nullptr)));
    });
  } else if (cmd == "startup_line") {
    const auto line = fx.startup_line ? fx.startup_line() : std::nullopt;
    reply(Answer::of(line.value_or("unknown")));
  } else if (cmd == "open_site_page") {
    auto page = string_arg(args, "page");
    // Unlike `start`, this argument is required, so absence is refused too.
    if (page.bad || !page.value) return reply(bad_argument("page"));
    const auto link = site_link(*page.value);
    // The caller names a page and never passes an address; a name `site_link` does not know gives
    // false.
    reply(Answer::of(link && fx.open_link ? fx.open_link(*link) : false));
  } else if (cmd == "open_store_page") {
    auto extension = string_arg(args, "extension");
    if (extension.bad || !extension.value) return reply(bad_argument("extension"));
    // The extensions' store lives on another system; nothing here opens it.
    reply(Answer::of(false));
  } else if (cmd == "open_startup_settings" || cmd == "store_package" ||
             cmd == "restart_to_update") {
    reply(Answer::of(false));
  } else {
    reply(Answer::refused("unknown command `" + cmd + "`"));
  }
}

}  // namespace qor_desktop::shell
