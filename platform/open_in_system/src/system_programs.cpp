/*
 * Carries out the steps planned for a path and reports which kind worked. open_reporting asks
 * steps for the list and tries each launch in turn until started accepts one; open reduces that
 * answer to a number. Host::detect gathers the facts the plans depend on, among them the few
 * environment variables a child is given.
 */
#include "qor/open_in_system/system_programs.hpp"

#include <unistd.h>

#include <cstdlib>

#include "child.hpp"

namespace qor_open_in_system {
namespace fs = std::filesystem;

namespace {

// Applies to each child on its own, not to the whole open: opening a folder on Linux may spend it
// once on the MIME query and again on the opener.
constexpr auto kLimit = std::chrono::seconds(3);

// Kept on every host.
constexpr std::string_view kKept[] = {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG"};
// A Linux desktop's programs reach its display and session bus only
// through these; without them every open and reveal fails to start.
constexpr std::string_view kKeptOnLinux[] = {"DISPLAY",
                                             "WAYLAND_DISPLAY",
                                             "XAUTHORITY",
                                             "XDG_RUNTIME_DIR",
                                             "DBUS_SESSION_BUS_ADDRESS",
                                             "XDG_CURRENT_DESKTOP",
                                             "XDG_SESSION_TYPE",
                                             "XDG_DATA_DIRS",
                                             "XDG_CONFIG_DIRS"};

// Empty text counts as only space, since a query that found no handler may print nothing at all.
bool only_space(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// False only when the query answered, and answered that no program
// handles folders: then opening one would show an error dialog.
bool folders_have_a_program(const fs::path& query, const EnvList& env,
                            const qor_clock::SharedClock& clock) {
  // With status 0, an output of "files.desktop" gives true and a lone newline gives false. A query
  // that cannot start, fails or outlasts the limit gives true, so the opener is still tried.
  const auto r =
      detail::run(query, {"query", "default", "inode/directory"}, env, true, clock, kLimit);
  if (r.ran != detail::Ran::exited) return true;
  return !(r.exit.waited && r.exit.status == 0 && only_space(r.exit.out));
}

bool started(const Launch& l, const qor_clock::SharedClock& clock) {
  const auto r = detail::run(l.program, l.args, l.env, false, clock, kLimit);
  switch (r.ran) {
    case detail::Ran::not_started: return false;
    // A player or file manager may stay open for hours, so outlasting the limit counts as success.
    case detail::Ran::still_running: return true;
    // any_exit accepts every status, even the -1 of a child ended by a signal, but not a failed
    // wait.
    case detail::Ran::exited: return r.exit.waited && (l.any_exit || r.exit.status == 0);
  }
  return false;
}

}  // namespace

std::string_view started_name(Started s) {
  switch (s) {
    case Started::shell_call: return "shell_call";
    case Started::explorer_start: return "explorer_start";
    case Started::program: return "program";
  }
  return "program";
}

SystemPrograms::SystemPrograms(HostFacts facts, qor_clock::SharedClock clock)
    : facts_(std::move(facts)), clock_(std::move(clock)) {}

std::uint8_t SystemPrograms::open(OpenAction action, const fs::path& path) const {
  auto r = open_reporting(action, path);
  if (r) return 2;
  return r.error() == OpenFailure::refused ? 0 : 1;
}

std::expected<Started, OpenFailure> SystemPrograms::open_reporting(OpenAction action,
                                                                   const fs::path& path) const {
  // Only the form of the path is judged from here on; whether it lies inside the library is
  // settled by resolve_inside, which has to come before.
  auto plan = steps(facts_.kind, facts_, action, path);
  if (!plan)
    return std::unexpected(plan.error() == PlanFailure::refused ? OpenFailure::refused
                                                                : OpenFailure::nothing_started);
  for (const Step& step : *plan) {
    const auto* launch = std::get_if<Launch>(&step);
    // The shell's own call exists only on a Windows host.
    if (launch == nullptr) continue;
    // The query runs only when its launch comes up, so a reveal that dbus-send has already done
    // costs no query.
    if (launch->check && !folders_have_a_program(*launch->check, launch->env, clock_)) continue;
    if (started(*launch, clock_))
      return facts_.kind == HostKind::windows ? Started::explorer_start : Started::program;
  }
  return std::unexpected(OpenFailure::nothing_started);
}

HostFacts Host::detect(HostKind kind) {
  return detect(
      kind,
      [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise. A variable set
        // to nothing comes back as empty text, distinct from an unset one.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      [](const fs::path& p) {
        std::error_code ec;
        // A folder can pass the X_OK test too, so the file type is checked as well.
        return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
      });
}

HostFacts Host::detect(HostKind kind, const Lookup& env,
                       const std::function<bool(const fs::path&)>& executable) {
  HostFacts f;
  f.kind = kind;
  auto keep = [&](std::string_view name) {
    if (auto v = env(name)) f.kept_env.emplace_back(std::string(name), std::move(*v));
  };
  for (auto name : kKept) keep(name);
  if (kind == HostKind::linux_desktop) {
    for (auto name : kKeptOnLinux) keep(name);
    auto tool = [&](const char* p) -> std::optional<fs::path> {
      if (executable(p)) return fs::path(p);
      return std::nullopt;
    };
    // Without opener or dbus_sender, linux_plan leaves out the launches that need them; without
    // mime_query the opener runs unchecked.
    f.opener = tool("/usr/bin/xdg-open");
    f.mime_query = tool("/usr/bin/xdg-mime");
    f.dbus_sender = tool("/usr/bin/dbus-send");
  }
  if (kind == HostKind::windows) {
    if (auto root = env("SystemRoot")) f.system_root = *root;
  }
  return f;
}

}  // namespace qor_open_in_system
