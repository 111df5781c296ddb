#pragma once
// The rules of the few facts about photos that the family shares through
// the record: a hand-set place, a person's trips, a phone's deletions,
// links between a photo and its companion, derived or version files, and
// hidden memories. Places, trips and hidden marks are last-writer values;
// phone deletions and links keep their first writer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/record/family/fold/rule.hpp"

namespace qor_record::rules::other {

// Latitude and longitude bounds in 1e-7 degree, both ends allowed.
inline constexpr std::int64_t kMaxLatE7 = 900'000'000;
inline constexpr std::int64_t kMaxLonE7 = 1'800'000'000;

// Type code 30: any current member.
class LocationEstimate final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "LocationEstimate"; }
};

// Type code 31: any current member.
class OnThisTrip final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "OnThisTrip"; }
};

// Type code 40: a phone.
class PhotoDeletedOnPhone final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "PhotoDeletedOnPhone"; }
};

// The linked file's part in a photo link; the type code is 42 plus it.
enum class LinkKind : std::uint8_t { companion = 0, derived = 1, version = 2 };

// "companion", "derived" or "version": the first part of a link's key.
std::string_view link_kind_name(LinkKind kind);

// Type codes 42 to 44: companions and versions from a phone or the Photo
// home, derived files from the Photo home only.
class PhotoLink final : public fold::TypeRule {
 public:
  explicit PhotoLink(LinkKind kind) : kind_(kind) {}
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "PhotoLink"; }
  std::optional<std::uint8_t> kind() const override { return static_cast<std::uint8_t>(kind_); }

 private:
  LinkKind kind_;
};

// Type code 50: any current member.
class MemoryHidden final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "MemoryHidden"; }
};

}  // namespace qor_record::rules::other
