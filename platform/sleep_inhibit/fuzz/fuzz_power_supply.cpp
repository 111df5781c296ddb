// Power-supply files as the kernel (or anything mounted there) may hand
// them: records of type, online and status split by NUL, entries split by
// 0x01, a 0x02 standing for a file that could not be read. The answer must
// not depend on the order of the entries, and a "Mains" entry that is
// online always means mains power.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/sleep_inhibit/power.hpp"

namespace {

std::optional<std::string> field(std::string_view s) {
  if (s == "\x02") return std::nullopt;
  return std::string(s);
}

std::string_view word(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(by);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<qor_sleep_inhibit::SupplyFiles> supplies;
  bool mains_online = false;
  for (const auto entry : split(input, '\x01')) {
    const auto parts = split(entry, '\0');
    qor_sleep_inhibit::SupplyFiles files{field(parts[0]),
                                         parts.size() > 1 ? field(parts[1]) : std::nullopt,
                                         parts.size() > 2 ? field(parts[2]) : std::nullopt};
    if (files.type && files.online && word(*files.type) == "Mains" && word(*files.online) == "1") {
      mains_online = true;
    }
    supplies.push_back(std::move(files));
  }
  const auto forward = qor_sleep_inhibit::classify_supplies(supplies);
  std::reverse(supplies.begin(), supplies.end());
  if (qor_sleep_inhibit::classify_supplies(supplies) != forward) std::abort();
  if (mains_online && forward != qor_sleep_inhibit::PowerSource::mains) std::abort();
  return 0;
}
