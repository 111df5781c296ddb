#pragma once
// The album rules in their three forms: the page's JSON, the folded family
// state (one slot per setting under the rule's key prefix) and the CBOR map
// a rule entry carries. Reading the state gives each rule a version the page
// sends back with a change, so that two people cannot overwrite each other
// unseen. Plain code: callers hold the family record's lock while `read`
// and `read_advanced` look at the state.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/album/rules/rules.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/cbor/value.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_album::rule_json {

using qor_album::rules::ConditionsSettings;
using qor_album::rules::Setting;
using qor_album::rules::TripSettings;
using qor_api::errors::ApiError;
using qor_record::ids::PersonId;

// The built-in trip rule's fixed id.
inline constexpr std::string_view kTripRuleId = "rule-trips";

struct TripRule {
  TripSettings settings;
  std::uint64_t version = 0;  // 0: nothing of the rule is stored
  bool exists = false;        // the definition key is stored

  bool operator==(const TripRule&) const = default;
};

// A condition ("advanced") rule of the family.
struct AdvancedRule {
  std::string id;
  ConditionsSettings settings;
  bool enabled = true;
  std::uint64_t version = 1;

  bool operator==(const AdvancedRule&) const = default;
};

// "rule/{id}/def" and "rule/{id}/setting/".
std::string def_key(std::string_view id);
std::string setting_prefix(std::string_view id);

// A CBOR item as a setting: none for bytes, integers beyond the signed
// 64-bit range, and lists or maps holding such an item (or, for a map, a
// key that is not text).
std::optional<Setting> setting_of(const qor_cbor::Value& value);
qor_cbor::Value value_of(const Setting& setting);

// 422 "validation_failed" naming the field, with its problem word.
ApiError bad(std::string_view field, std::string_view problem);

// ---- the trip rule ----

// Never fails: stored settings out of range or of the wrong kind fall back
// to their defaults one by one.
TripRule read(const qor_record::state::State& state);
// The page's settings object over the current settings: fields absent keep
// their value; the first bad field in a fixed order is refused.
std::expected<TripSettings, ApiError> from_request(const nlohmann::json& body,
                                                   const TripSettings& current,
                                                   std::span<const PersonId> people);
// All eight settings, keys in encoded-key order.
qor_cbor::Map record_map(const TripSettings& settings);
nlohmann::json to_json(const TripSettings& settings);
// Whether a name template uses only {year}, {month} and {place}.
bool known_tokens_only(std::string_view name);

// ---- condition rules ----

// Every condition rule of the state that is not deleted, by id.
std::vector<AdvancedRule> read_advanced(const qor_record::state::State& state);
// A rule is always sent whole: fields absent take their defaults.
std::expected<ConditionsSettings, ApiError> conditions_from_request(
    const nlohmann::json& body, std::span<const PersonId> people);
// The object's "places": none when absent.
std::expected<std::optional<std::vector<std::string>>, ApiError> text_list(
    const nlohmann::json& body);
qor_cbor::Map conditions_record_map(const ConditionsSettings& settings);
nlohmann::json advanced_json(const AdvancedRule& rule);

}  // namespace qor_album::rule_json
