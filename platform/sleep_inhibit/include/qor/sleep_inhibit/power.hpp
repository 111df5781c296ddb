#pragma once
// The computer's power facility as the sleep guard sees it: whether it can
// keep the computer from idle sleep at all, where its power comes from, and
// the request itself. The guard is its only caller.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor_sleep_inhibit {

enum class PowerSource { mains, battery, unknown };

class PowerSystem {
 public:
  virtual ~PowerSystem() = default;
  // Whether the computer can be asked not to sleep at all.
  virtual bool available() = 0;
  virtual PowerSource on_battery() = 0;
  // Succeeds at once when already held; an error text otherwise.
  virtual std::expected<void, std::string> hold() = 0;
  // Succeeds at once when nothing is held.
  virtual std::expected<void, std::string> release() = 0;
};

// One entry of the power-supply tree as its files read; a file that could
// not be read is absent.
struct SupplyFiles {
  std::optional<std::string> type;
  std::optional<std::string> online;
  std::optional<std::string> status;
};

// Mains when a "Mains" supply is online; battery when a "Battery" or "UPS"
// supply is discharging with no mains online; unknown when an entry could
// not be read and nothing else decides; mains otherwise (no supply at all,
// or batteries that are charging or full).
PowerSource classify_supplies(std::span<const SupplyFiles> supplies);

// Reads a tree laid out as /sys/class/power_supply: one folder per supply
// with its `type`, `online` and `status` files. A tree that cannot be
// listed is unknown.
PowerSource read_power_source(const std::filesystem::path& dir);

std::string_view power_source_name(PowerSource source);

}  // namespace qor_sleep_inhibit
