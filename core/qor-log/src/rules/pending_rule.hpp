#pragma once
// Stands in for an entry rule of version 1 whose body checks and state keys
// are not written yet. It keeps the rule's name and kind byte, so that the
// registry already maps every code of the version to its rule, and refuses
// every entry: an entry no rule has checked must never count as applied.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/log/fold/rule.hpp"

namespace qor_log::rules {

class PendingRule final : public fold::TypeRule {
 public:
  explicit PendingRule(std::string_view name, std::optional<std::uint8_t> kind = std::nullopt)
      : name_(name), kind_(kind) {}

  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return name_; }
  std::optional<std::uint8_t> kind() const override { return kind_; }

 private:
  std::string_view name_;  // a literal
  std::optional<std::uint8_t> kind_;
};

}  // namespace qor_log::rules
