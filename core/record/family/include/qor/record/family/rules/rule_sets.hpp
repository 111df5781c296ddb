#pragma once
// The rules of album rules shared through the record (a rule's definition
// and its settings) and of the Photo home's checkpoint, which only has its
// form tested.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "qor/cbor/value.hpp"
#include "qor/record/family/fold/rule.hpp"

namespace qor_record::rules::other {

// The largest settings map, as encoded.
inline constexpr std::size_t kMaxSettingsBytes = 16'384;

// "rule/{rule}/{field}"
std::string rule_key(std::string_view rule, std::string_view field);

// 1 to 64 bytes of a-z, 0-9 and "-".
bool rule_id_ok(std::string_view rule);

// A setting's value: integers, texts and booleans, and arrays and maps of
// them (map keys integers or texts), to any depth; never a byte string.
bool setting_value_ok(const qor_cbor::Value& value);

// The whole map at most 16,384 bytes encoded, then, in map order, every
// name a non-empty text and every value allowed; the first failure's text.
std::expected<void, std::string> check_settings(const qor_cbor::Map& settings);

// Type code 16: any current member; replaces the rule's whole definition.
class RuleSet final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "RuleSet"; }
};

// Type code 17: any current member; changes only the settings it names.
class RuleSettings final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "RuleSettings"; }
};

// Type code 100: the Photo home; the state does not change.
class Checkpoint final : public fold::TypeRule {
 public:
  fold::Outcome apply(fold::ApplyCx& cx) const override;
  std::string_view name() const override { return "Checkpoint"; }
};

}  // namespace qor_record::rules::other
