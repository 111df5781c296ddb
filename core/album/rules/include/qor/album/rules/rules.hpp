#pragma once
// Album rules as settings maps: the trip rule and condition ("advanced")
// rules read with a check of every value and written back, the condition
// test of one photo, and album names from templates. Plain values only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/album/rules/trip_rules.hpp"

namespace qor_album::rules {

// One setting value. Maps are sorted by key bytes.
struct Setting {
  using Number = std::int64_t;
  using Text = std::string;
  using YesNo = bool;
  using List = std::vector<Setting>;
  using Map = std::map<std::string, Setting>;

  std::variant<Number, Text, YesNo, List, Map> value;

  static Setting number(Number n) { return {std::in_place_type<Number>, n}; }
  static Setting text(std::string_view t) { return {std::in_place_type<Text>, Text(t)}; }
  static Setting yes_no(YesNo b) { return {std::in_place_type<YesNo>, b}; }
  static Setting list(List l) { return {std::in_place_type<List>, std::move(l)}; }
  static Setting map(Map m) { return {std::in_place_type<Map>, std::move(m)}; }

  template <typename T, typename... Args>
  Setting(std::in_place_type_t<T> tag, Args&&... args) : value(tag, std::forward<Args>(args)...) {}

  bool operator==(const Setting&) const = default;
};

using Settings = Setting::Map;

// Who a rule is about: everyone, or the listed person IDs (as given).
struct People {
  std::optional<std::vector<std::string>> only;  // none: everyone

  static People all() { return {}; }
  static People just(std::vector<std::string> ids) { return {std::move(ids)}; }
  bool is_all() const { return !only.has_value(); }
  bool operator==(const People&) const = default;
};

// How long trips are split by place.
struct SplitRules {
  bool enabled = true;
  std::uint64_t long_days = 5;
  double group_km = 40.0;

  bool operator==(const SplitRules&) const = default;
};

// The refused key, as written in the map.
struct BadSetting {
  std::string key;
  bool operator==(const BadSetting&) const = default;
};

struct TripSettings {
  std::string name = "{year}-{month} {place}";
  People people;
  SplitRules split;
  TripRules rules;

  static TripSettings defaults() { return {}; }
  // The first refusal, in the order the keys are read; nothing partly read.
  static std::expected<TripSettings, BadSetting> from_settings(const Settings& map);
  // All eight keys.
  Settings to_settings() const;

  bool operator==(const TripSettings&) const = default;
};

// One photo as a condition test sees it.
struct RulePhoto {
  std::string_view person;              // empty: no person
  std::string_view day;                 // "YYYY-MM-DD"; empty: no known date
  std::span<const std::string> places;  // place names
};

struct ConditionsSettings {
  std::string name = "Album";
  People people;
  std::optional<std::string> date_from, date_to;  // "YYYY-MM-DD"
  std::vector<std::uint32_t> months;              // 1–12, ascending, no repeats
  std::vector<std::string> places;                // trimmed, lower case, ascending, no repeats

  static ConditionsSettings defaults() { return {}; }
  static std::expected<ConditionsSettings, BadSetting> from_settings(const Settings& map);
  Settings to_settings() const;
  bool has_condition() const;
  bool matches(const RulePhoto& photo) const;

  bool operator==(const ConditionsSettings&) const = default;
};

BadSetting bad(std::string_view key);

// None when the key is absent; the number when it is a whole number within
// [low, high]; else the key refused.
std::expected<std::optional<std::int64_t>, BadSetting> int_in(const Settings& map,
                                                              std::string_view key,
                                                              std::int64_t low, std::int64_t high);

// Every "{year}", then every "{month}" (two digits), then every "{place}",
// each pass over the result of the one before.
std::string album_name(std::string_view name_template, std::int64_t year, std::uint32_t month,
                       std::string_view place);

}  // namespace qor_album::rules
