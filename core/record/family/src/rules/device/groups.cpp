/*
 * Sorts role codes and platform codes into three device groups with two independent switches; a
 * code not listed gives nullopt, which the caller has to handle.
 */
#include "qor/record/family/rules/devices.hpp"

namespace qor_record::rules::membership {

// The codes follow kRoleNames: 2, mirror, gives computer.
std::optional<DeviceGroup> group_of_role(std::uint64_t role_code) {
  switch (role_code) {
    case 1:
    case 2:
    case 3: return DeviceGroup::computer;
    case 4: return DeviceGroup::phone;
    case 5: return DeviceGroup::browser;
    default: return std::nullopt;
  }
}

// The codes follow kPlatformNames: 2, ios, gives phone.
std::optional<DeviceGroup> group_of_platform(std::uint64_t platform_code) {
  switch (platform_code) {
    case 1:
    case 2: return DeviceGroup::phone;
    case 3:
    case 4:
    case 5: return DeviceGroup::computer;
    case 6: return DeviceGroup::browser;
    default: return std::nullopt;
  }
}

}  // namespace qor_record::rules::membership
