#pragma once
// The rules of three membership entries: a device joins (or joins again), a
// USB mirror drive leaves, and a Mirror computer or drive reports a finished
// pass. Each makes every check before its first write, so an entry it
// refuses leaves the state and the fold's scratch state as they were.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/record/family/fold/rule.hpp"

namespace qor_record::rules::membership {

// Which kind of thing a role or a platform belongs to; a device's role and
// platform must be of one group, and a device re-added keeps its group.
enum class DeviceGroup : std::uint8_t { computer, phone, browser };

// Role codes 1 to 3 are computers, 4 a phone, 5 a browser; none otherwise.
std::optional<DeviceGroup> group_of_role(std::uint64_t role_code);
// Platform codes 3 to 5 are computers, 1 and 2 phones, 6 the web.
std::optional<DeviceGroup> group_of_platform(std::uint64_t platform_code);

// Type code 2: written by the family root key or a member Photo home.
class DeviceAdded final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "DeviceAdded"; }
};

// Type code 10: written by a member Photo home; a drive leaves for good.
class DriveRemoved final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "DriveRemoved"; }
};

// Type code 11: a Mirror computer for itself, or a Photo home for a drive.
class MirrorStatus final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "MirrorStatus"; }
};

}  // namespace qor_record::rules::membership
