/*
 * Turns a host kind, its facts and a path into an ordered list of things to try, without starting
 * any of them. plans refuses unfit paths, then builds the launches, for macOS in place and for the
 * others through linux_plan and windows_plan; steps wraps them and puts the shell call first for a
 * reveal on Windows. Order matters, since a later entry is the fallback for the one before it. An
 * empty list never leaves plans; it becomes no_plan.
 */
#include "qor/open_in_system/plans.hpp"

#include <fmt/format.h>

namespace qor_open_in_system {
namespace fs = std::filesystem;

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

// C:x is relative to the drive's current folder and fails here for want of the backslash.
bool drive_path(std::string_view s) {
  return s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) &&
         s[1] == ':' && s[2] == '\\';
}

bool network_path(std::string_view s) {
  return s.starts_with("\\\\") && !s.starts_with("\\\\?\\") && !s.starts_with("\\\\.\\");
}

std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

std::string without_trailing_backslash(std::string_view s) {
  while (s.ends_with('\\')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<Launch> linux_plan(const HostFacts& facts, OpenAction action, const fs::path& path) {
  std::vector<Launch> out;
  const EnvList env = unix_env(facts);
  switch (action) {
    case OpenAction::reveal:
      if (facts.dbus_sender) {
        // The URI also keeps the path one array item: dbus-send splits array values at commas, and
        // file_uri writes a comma as %2C. With --print-reply it waits for the answer, so a failed
        // call shows in its exit status. The 2000 ms timeout ends before the runner's 3 s, after
        // which a child still running counts as started.
        out.push_back(
            Launch{*facts.dbus_sender,
                   {"--session", "--print-reply", "--reply-timeout=2000",
                    "--dest=org.freedesktop.FileManager1", "--type=method_call",
                    "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                    "array:string:" + file_uri(path.native()), "string:"},
                   env,
                   std::nullopt,
                   false});
      }
      // No file manager on the bus: its folder opened is the next best.
      if (path.has_parent_path() && path.parent_path() != path && facts.opener) {
        // The root folder is its own parent, so it gets no such fallback.
        out.push_back(
            Launch{*facts.opener, {path.parent_path().native()}, env, facts.mime_query, false});
      }
      break;
    case OpenAction::folder:
      if (facts.opener)
        out.push_back(Launch{*facts.opener, {path.native()}, env, facts.mime_query, false});
      break;
    case OpenAction::file:
      if (facts.opener)
        out.push_back(Launch{*facts.opener, {path.native()}, env, std::nullopt, false});
      break;
  }
  return out;
}

std::vector<Launch> windows_plan(const HostFacts& facts, OpenAction action, std::string_view text) {
  const std::string root = without_trailing_backslash(facts.system_root);
  EnvList env = facts.kept_env;
  env.emplace_back("SystemRoot", root);
  env.emplace_back("windir", root);
  env.emplace_back("PATH", root + "\\System32;" + root);
  std::string arg;
  if (action == OpenAction::reveal) {
    arg = "/select," + in_quotes(text);
  } else if (text.size() == 3 && drive_path(text)) {
    arg = std::string(text);
  } else {
    arg = in_quotes(without_trailing_backslash(text));
  }
  // any_exit is set because explorer.exe can exit with a non-zero status although its window
  // opened.
  return {Launch{root + "\\explorer.exe", {arg}, std::move(env), std::nullopt, true}};
}

}  // namespace

std::expected<std::vector<Launch>, PlanFailure> plans(HostKind kind, const HostFacts& facts,
                                                      OpenAction action, const fs::path& path) {
  // The path's own bytes: a text with bad bytes replaced would name
  // another file. Programs take bytes; only the refusals look at them.
  const std::string& text = path.native();
  // A quote would end the quoting windows_plan adds, and a NUL would cut the argument short where
  // it becomes a C string.
  if (text.empty() || text.find('"') != std::string::npos || text.find('\0') != std::string::npos)
    return std::unexpected(PlanFailure::refused);
  std::vector<Launch> out;
  switch (kind) {
    case HostKind::macos:
      // An absolute path also cannot be taken for an option, as a name like -R would be.
      if (!text.starts_with('/')) return std::unexpected(PlanFailure::refused);
      if (action == OpenAction::file)
        out.push_back(Launch{"/usr/bin/open", {text}, unix_env(facts), std::nullopt, false});
      else
        out.push_back(Launch{"/usr/bin/open", {"-R", text}, unix_env(facts), std::nullopt, false});
      break;
    case HostKind::linux_desktop:
      if (!text.starts_with('/')) return std::unexpected(PlanFailure::refused);
      out = linux_plan(facts, action, path);
      break;
    case HostKind::windows:
      if (!drive_path(text) && !network_path(text)) return std::unexpected(PlanFailure::refused);
      out = windows_plan(facts, action, text);
      break;
  }
  if (out.empty()) return std::unexpected(PlanFailure::no_plan);
  return out;
}

std::expected<std::vector<Step>, PlanFailure> steps(HostKind kind, const HostFacts& facts,
                                                    OpenAction action, const fs::path& path) {
  auto launches = plans(kind, facts, action, path);
  if (!launches) return std::unexpected(launches.error());
  std::vector<Step> out;
  if (kind == HostKind::windows && action == OpenAction::reveal) out.push_back(ShellCall{path});
  for (auto& l : *launches) out.push_back(std::move(l));
  return out;
}

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path.size() * 3);
  for (const char ch : path) {
    // Without the cast a byte above 0x7F could be negative and index outside kHex. As unsigned,
    // 0xC3 splits into 12 and 3 and becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

EnvList unix_env(const HostFacts& facts) {
  EnvList env = facts.kept_env;
  env.emplace_back("PATH", "/usr/bin:/bin:/usr/local/bin");
  return env;
}

}  // namespace qor_open_in_system
