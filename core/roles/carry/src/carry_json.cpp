/*
 * Turns a scan of the carry folder into the two JSON forms the page reads, a summary and a full
 * list. Each call makes a scan of its own and takes the photos and both file counts from it, so
 * the numbers within one answer belong together.
 */
#include "qor/roles/carry/carry_json.hpp"

#include <limits>

namespace qor_roles::carry {

using nlohmann::json;

std::uint64_t carried_bytes(std::span<const CarriedPhoto> photos) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  // Comparing with the room left avoids a sum that wraps: with 5 left, a size of 6 gives the
  // maximum.
  for (const auto& p : photos) sum = p.size > most - sum ? most : sum + p.size;
  return sum;
}

json carry_json(const Library& library) {
  const auto scan = library.carry_scan();
  return {
      {"photos", static_cast<std::uint64_t>(scan.photos.size())},
      {"bytes", carried_bytes(scan.photos)},
      {"unexplained_files", scan.unexplained_files},
      {"wrong_size_files", scan.wrong_size_files},
  };
}

json carry_list_json(const Library& library) {
  const auto scan = library.carry_scan();
  json photos = json::array();
  for (const auto& p : scan.photos) {
    // A photo without capture data and one whose capture has no time both show null.
    const auto taken = p.capture ? p.capture->taken_ms : std::nullopt;
    photos.push_back({
        {"hash", p.hash.text()},
        {"size", p.size},
        {"from", p.device.text()},
        {"taken_ms", taken ? json(*taken) : json(nullptr)},
        {"carried_ms", p.carried_ms},
    });
  }
  return {
      {"photos", std::move(photos)},
      {"unexplained_files", scan.unexplained_files},
      {"wrong_size_files", scan.wrong_size_files},
  };
}

}  // namespace qor_roles::carry
