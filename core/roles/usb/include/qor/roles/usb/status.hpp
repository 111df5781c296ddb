#pragma once
// What the person sees of each Mirror drive the family record holds: one
// state word, a few numbers and the warnings, plugged in or not.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/library/qordir/settings.hpp"
#include "qor/roles/usb/error.hpp"
#include "qor/roles/usb/guard.hpp"

namespace qor_roles::usb {

inline constexpr std::uint64_t kDayMs = 86'400'000;

// What the engine sees now of a drive whose Mirror folder is mounted.
struct LiveDrive {
  std::string mount;
  // The drive's own guard trip, else the Photo home's mass-change pause.
  std::optional<guard::Trip> trip;
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t trash_count = 0;
  std::uint64_t too_large = 0;
  bool copying = false;
};

struct DriveView {
  std::optional<std::uint64_t> last_complete_ms;
  std::optional<std::uint64_t> age_days;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::string id;
  std::string name;
  std::string file_system;
  std::vector<std::string> warnings;
  std::optional<std::string> mount;
  std::uint64_t photo_count = 0;
  std::uint64_t photos_bytes = 0;
  std::uint64_t trash_count = 0;
  std::uint64_t too_large = 0;
  bool plugged_in = false;
  std::string state;

  nlohmann::ordered_json to_json() const;
};

DriveView describe(const RecordedDrive& drive, const std::optional<LiveDrive>& live,
                   std::uint64_t now_ms, std::uint64_t warning_days,
                   const qor_library::qordir::DiskGuardSettings& disk_guard);

}  // namespace qor_roles::usb
