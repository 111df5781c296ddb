/*
 * Tries the sources of a name in turn and returns the first usable one, so the result is never
 * empty. Text from the machine-info file is cut into lines, unquoted, then checked; the host name
 * goes through the same check. A source that fails or holds nothing usable only passes the turn
 * on.
 */
#include "qor/engine/start/computer_name.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>

#include "qor/text/utf8.hpp"

namespace qor_engine {

namespace {

// Bounds what is read into memory; an assignment past this point is not seen.
constexpr std::size_t kMachineInfoLimit = 64 * 1024;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The value as the shell would read it: "..." with backslash escapes, or
// '...' taken as it is; bare text up to the end of the line.
std::string unquote(std::string_view v) {
  v = trim(v);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
    return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash that ends the value has nothing to escape and is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> usable(std::string_view name) {
  // Trimmed again because quotes may have held blanks: "  Den " gives Den.
  name = trim(name);
  if (name.empty() || !qor_text::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

NameSources system_name_sources() {
  NameSources s;
  s.host_name = []() -> std::optional<std::string> {
    std::array<char, 256> buf{};
    // The last byte stays zero, so a name cut short still ends.
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    return std::string(buf.data());
  };
  return s;
}

std::optional<std::string> pretty_host_name(std::string_view machine_info) {
  std::optional<std::string> found;
  while (!machine_info.empty()) {
    const auto end = machine_info.find('\n');
    std::string_view line = trim(machine_info.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and the loop would never finish.
    machine_info.remove_prefix(end == std::string_view::npos ? machine_info.size() : end + 1);
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    // The last assignment wins, as when the file is sourced.
    found = unquote(line.substr(std::string_view("PRETTY_HOSTNAME=").size()));
  }
  if (!found) return std::nullopt;
  return usable(*found);
}

std::string computer_name(std::string_view from_options, const NameSources& sources) {
  if (!from_options.empty()) return std::string(from_options);
  {
    std::ifstream in(sources.machine_info, std::ios::binary);
    if (in) {
      std::string text;
      text.resize(kMachineInfoLimit);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      // A file shorter than the limit makes the read fail, yet gcount still tells how much
      // arrived.
      text.resize(static_cast<std::size_t>(in.gcount()));
      if (auto name = pretty_host_name(text)) return *name;
    }
  }
  if (sources.host_name) {
    if (auto host = sources.host_name()) {
      if (auto name = usable(*host)) return *name;
    }
  }
  return std::string(kFallbackComputerName);
}

}  // namespace qor_engine
