#include <fstream>
#include <system_error>
#include <vector>

#include "qor/sleep_inhibit/power.hpp"

namespace qor_sleep_inhibit {
namespace {

// sysfs values end in a newline; anything around the word is not part of it.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool is(const std::optional<std::string>& value, std::string_view word) {
  return value.has_value() && trimmed(*value) == word;
}

// sysfs attributes are a page at most; more than that is not such a file.
constexpr std::size_t kMaxAttribute = 4096;

std::optional<std::string> read_attribute(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxAttribute + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxAttribute) return std::nullopt;
  return text;
}

}  // namespace

PowerSource classify_supplies(std::span<const SupplyFiles> supplies) {
  bool discharging = false;
  bool unsure = false;
  for (const auto& s : supplies) {
    if (!s.type) {
      unsure = true;
    } else if (is(s.type, "Mains")) {
      if (is(s.online, "1")) return PowerSource::mains;
      if (!s.online) unsure = true;
    } else if (is(s.type, "Battery") || is(s.type, "UPS")) {
      if (is(s.status, "Discharging")) discharging = true;
      if (!s.status) unsure = true;
    }
  }
  if (discharging) return PowerSource::battery;
  return unsure ? PowerSource::unknown : PowerSource::mains;
}

PowerSource read_power_source(const std::filesystem::path& dir) {
  std::vector<SupplyFiles> supplies;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return PowerSource::unknown;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = it->path();
    SupplyFiles files{read_attribute(entry / "type"), std::nullopt, std::nullopt};
    // Only the files the rules look at are read, so that an unreadable file
    // the rules do not need changes nothing.
    if (is(files.type, "Mains")) files.online = read_attribute(entry / "online");
    if (is(files.type, "Battery") || is(files.type, "UPS")) {
      files.status = read_attribute(entry / "status");
    }
    supplies.push_back(std::move(files));
  }
  if (ec) return PowerSource::unknown;
  return classify_supplies(supplies);
}

std::string_view power_source_name(PowerSource source) {
  switch (source) {
    case PowerSource::mains: return "mains";
    case PowerSource::battery: return "battery";
    case PowerSource::unknown: break;
  }
  return "unknown";
}

}  // namespace qor_sleep_inhibit
