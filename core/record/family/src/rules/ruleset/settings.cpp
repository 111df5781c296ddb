/*
 * Builds the state keys of rules and checks rule IDs and settings. A settings map is first held to
 * a size limit, then its names and values are checked one by one, with setting_value_ok calling
 * itself for nested arrays and maps.
 */
#include <algorithm>

#include <fmt/format.h>

#include "qor/record/family/rules/rule_sets.hpp"

namespace qor_record::rules::other {

namespace {
constexpr std::size_t kMaxRuleIdBytes = 64;
}  // namespace

std::string rule_key(std::string_view rule, std::string_view field) {
  return fmt::format("rule/{}/{}", rule, field);
}

// A slash is refused along with other characters outside the set, so an ID cannot add a part to
// the key that rule_key builds.
bool rule_id_ok(std::string_view rule) {
  if (rule.empty() || rule.size() > kMaxRuleIdBytes) return false;
  return std::all_of(rule.begin(), rule.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Bytes are refused at whatever depth they sit: [1, {"a": true}] passes, but bytes in place of
// true fail the whole value. Empty arrays and maps pass, as all_of is true for nothing.
bool setting_value_ok(const qor_cbor::Value& value) {
  using Kind = qor_cbor::Value::Kind;
  switch (value.kind()) {
    case Kind::unsigned_int:
    case Kind::negative:
    case Kind::text:
    case Kind::boolean: return true;
    case Kind::bytes: return false;
    case Kind::array: {
      const qor_cbor::Array& items = *value.as_array();
      return std::all_of(items.begin(), items.end(),
                         [](const auto& v) { return setting_value_ok(v); });
    }
    case Kind::map: {
      const qor_cbor::Map& map = *value.as_map();
      return std::all_of(map.begin(), map.end(), [](const qor_cbor::Map::Pair& p) {
        const Kind k = p.first.kind();
        return (k == Kind::unsigned_int || k == Kind::text) && setting_value_ok(p.second);
      });
    }
  }
  // A kind without a case above is refused, so one added to Value stays shut out until it gets a
  // case.
  return false;
}

std::expected<void, std::string> check_settings(const qor_cbor::Map& settings) {
  // The limit applies to the encoded map, names and overhead included; a size of exactly
  // kMaxSettingsBytes passes.
  if (qor_cbor::Value(settings).encode().size() > kMaxSettingsBytes) {
    return std::unexpected(std::string("settings larger than 16,384 bytes"));
  }
  for (const auto& [name, value] : settings) {
    // Names must be text here, while nested maps may also use numbers, because these names become
    // the tail of a state key. An empty name gets the same refusal.
    const std::string* text = name.as_text();
    if (text == nullptr || text->empty())
      return std::unexpected(std::string("a setting name that is not text"));
    if (!setting_value_ok(value))
      return std::unexpected(std::string("a setting value of a kind not allowed"));
  }
  return {};
}

}  // namespace qor_record::rules::other
