/*
 * Turns album rule settings from one form into another, with a map of text keys to Setting values
 * as the meeting point between family state, CBOR and the typed settings. Reading hashes a rule's
 * slots into its version while collecting its settings, drops entries the typed reader refuses,
 * and falls back to defaults. Requests from the page are checked field by field and stop at the
 * first error. A trip request is laid over the current settings, while a condition rule is built
 * from nothing and then judged as a whole. Nothing is kept between calls.
 */
#include "qor/album/rule_json/rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "qor/record/formats/rules/names.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_album::rule_json {
namespace {

using json = nlohmann::json;
using qor_album::rules::People;
using qor_album::rules::Settings;
using qor_record::state::Slot;
using qor_record::state::State;

// Held as unsigned so that a 64-bit value can be compared before it is cast; a larger one would
// turn negative in the cast.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// This limit and kPlaceMax count Unicode scalars, not bytes, so accented letters do not use up a
// name sooner.
constexpr std::size_t kPageNameMax = 80;
constexpr std::size_t kMonthsMax = 12;
constexpr std::size_t kPlacesMax = 50;
constexpr std::size_t kPlaceMax = 100;

// FNV-1a over the slots of one rule: every write of a slot, even of an equal
// value, gives a new entry hash and clock, so the version moves with it.
class SlotHash {
 public:
  // Feeds the key, the clock and the entry hash, but not the value. Each call carries on from the
  // last one's hash, so callers must add slots in the same order every time or an unchanged rule
  // would get a new version.
  void add(std::string_view key, const Slot& slot) {
    feed(key);
    std::array<char, 12> clock{};
    // Big-endian by shifts, so the version does not depend on the machine's byte order: a wall of
    // 1 gives seven zero bytes and then 1. The counter fills the last four bytes the same way.
    for (int i = 0; i < 8; ++i) clock[i] = static_cast<char>(slot.at.wall >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) clock[8 + i] = static_cast<char>(slot.at.counter >> (24 - 8 * i));
    feed({clock.data(), clock.size()});
    feed({reinterpret_cast<const char*>(slot.entry.bytes.data()), slot.entry.bytes.size()});
    seen_ = true;
  }
  bool seen() const { return seen_; }
  // Low 53 bits, so that the page's numbers hold it exactly; never 0 once
  // something was seen.
  std::uint64_t version() const {
    if (!seen_) return 0;
    const std::uint64_t masked = hash_ & 0x1fffffffffffffULL;
    // A hash whose low 53 bits are all zero becomes 1, because 0 is kept for a rule with nothing
    // stored.
    return masked <= 1 ? 1 : masked;
  }

 private:
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      // The cast matters where char is signed: a byte of 0xff would otherwise be widened to 64 one
      // bits and change the whole hash.
      hash_ ^= static_cast<std::uint8_t>(c);
      hash_ *= 0x100000001b3ULL;
    }
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
  bool seen_ = false;
};

// The settings stored under a rule's prefix, hashed as they are visited.
Settings stored_settings(const State& state, std::string_view id, SlotHash& hash) {
  const auto prefix = setting_prefix(id);
  Settings map;
  for (const auto& [key, slot] : state.with_prefix(prefix)) {
    // Hashed before the value is looked at, so a slot that cannot be read as a setting still moves
    // the version although it is missing from the map.
    hash.add(key, slot);
    // Cuts the prefix off, so "rule/rule-trips/setting/name" is stored as "name", the key the
    // typed settings know.
    if (auto s = setting_of(slot.value)) map.insert_or_assign(key.substr(prefix.size()), *s);
  }
  return map;
}

// Only the entries the reader accepts on their own, so that one bad stored
// value falls back to its default and leaves the others in force.
template <typename Reader>
Settings usable(const Settings& map, Reader read) {
  Settings kept;
  for (const auto& [key, value] : map) {
    // Each entry is tried in a map of its own. Entries that pass alone can still be refused
    // together, so callers need a fallback for the kept map as well.
    if (read(Settings{{key, value}})) kept.emplace(key, value);
  }
  return kept;
}

// A JSON integer within [low, high]; floats, however whole, are not.
bool integer_in(const json& v, std::int64_t low, std::int64_t high) {
  if (!v.is_number_integer()) return false;
  // The JSON library keeps non-negative parsed numbers as unsigned. They are compared with the
  // signed limit first, since 2^63 would turn negative in the cast and could pass a low bound.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= kMaxSigned && static_cast<std::int64_t>(u) >= low &&
           static_cast<std::int64_t>(u) <= high;
  }
  const auto i = v.get<std::int64_t>();
  return i >= low && i <= high;
}

// None for anything but an integer that fits the signed 64-bit range; the caller judges whether
// the value makes sense.
std::optional<std::int64_t> signed_of(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > kMaxSigned) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// "all" (none), or the listed ids of the family in canonical form.
std::expected<std::optional<std::vector<std::string>>, ApiError> people_of(
    const json& v, std::span<const PersonId> family) {
  // The result has two layers: an error means refused, while a success holding none means
  // everybody. Callers must test both before using the list.
  if (v.is_string()) {
    if (v.get_ref<const std::string&>() == "all") return std::nullopt;
    return std::unexpected(bad("people", "not_allowed_characters"));
  }
  if (!v.is_array()) return std::unexpected(bad("people", "not_allowed_characters"));
  // An empty list is refused and not read as "all", so a page with nobody ticked does not end up
  // choosing everybody.
  if (v.empty()) return std::unexpected(bad("people", "required"));
  std::vector<std::string> ids;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(bad("people", "not_allowed_characters"));
    const auto id = PersonId::from_str(item.get_ref<const std::string&>());
    if (!id) return std::unexpected(bad("people", "not_allowed_characters"));
    // A well-formed id from outside the family gets another problem word than a malformed one.
    if (std::find(family.begin(), family.end(), *id) == family.end())
      return std::unexpected(bad("people", "out_of_range"));
    ids.push_back(id->text());
  }
  return ids;
}

json people_json(const People& people) {
  // Must come first: the list is read without a check below, and it is there only when the rule is
  // not for all.
  if (people.is_all()) return "all";
  return json(*people.only);
}

// Halves go away from zero, so 12.5 km is shown as 13. The page deals in whole kilometres while
// the settings hold doubles.
std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::llround(v)); }

qor_cbor::Map map_of(const Settings& settings) {
  qor_cbor::Map m;
  // Calls value_of, which calls back here for a nested map, so maps within maps are converted to
  // any depth.
  for (const auto& [key, value] : settings) m = std::move(m).with(key, value_of(value));
  return m;
}

}  // namespace

std::string def_key(std::string_view id) { return "rule/" + std::string(id) + "/def"; }

std::string setting_prefix(std::string_view id) { return "rule/" + std::string(id) + "/setting/"; }

std::optional<Setting> setting_of(const qor_cbor::Value& value) {
  using Kind = qor_cbor::Value::Kind;
  switch (value.kind()) {
    case Kind::unsigned_int: {
      const auto n = *value.as_uint();
      // Refused here because a larger value has no signed counterpart; the cast below would wrap.
      if (n > kMaxSigned) return std::nullopt;
      return Setting::number(static_cast<std::int64_t>(n));
    }
    case Kind::negative: {
      const auto n = *value.as_negative();
      if (n > kMaxSigned) return std::nullopt;
      // CBOR stores a negative number as n, meaning -1 - n: 0 is -1, and the largest n let
      // through, 2^63 - 1, gives exactly -2^63, so the subtraction cannot overflow.
      return Setting::number(-1 - static_cast<std::int64_t>(n));
    }
    case Kind::bytes: return std::nullopt;
    case Kind::text: return Setting::text(*value.as_text());
    case Kind::array: {
      Setting::List list;
      for (const auto& item : *value.as_array()) {
        auto s = setting_of(item);
        // One unreadable item refuses the whole list, however deep it lies, so that a list is
        // never silently shortened. Maps below do the same.
        if (!s) return std::nullopt;
        list.push_back(std::move(*s));
      }
      return Setting::list(std::move(list));
    }
    case Kind::map: {
      Setting::Map map;
      for (const auto& [key, item] : *value.as_map()) {
        const auto* text = key.as_text();
        if (text == nullptr) return std::nullopt;
        auto s = setting_of(item);
        if (!s) return std::nullopt;
        map.insert_or_assign(*text, std::move(*s));
      }
      return Setting::map(std::move(map));
    }
    case Kind::boolean: return Setting::yes_no(*value.as_bool());
  }
  return std::nullopt;
}

// The way back from setting_of: one overload for each kind of setting, with lists and maps going
// through value_of again for their items.
qor_cbor::Value value_of(const Setting& setting) {
  struct Visit {
    qor_cbor::Value operator()(Setting::Number n) const { return qor_cbor::Value(n); }
    qor_cbor::Value operator()(const Setting::Text& t) const { return qor_cbor::Value(t); }
    qor_cbor::Value operator()(Setting::YesNo b) const { return qor_cbor::Value(b); }
    qor_cbor::Value operator()(const Setting::List& l) const {
      qor_cbor::Array items;
      items.reserve(l.size());
      for (const auto& s : l) items.push_back(value_of(s));
      return qor_cbor::Value(std::move(items));
    }
    qor_cbor::Value operator()(const Setting::Map& m) const { return qor_cbor::Value(map_of(m)); }
  };
  return std::visit(Visit{}, setting.value);
}

ApiError bad(std::string_view field, std::string_view problem) {
  return ApiError::bad_field(field, problem);
}

// ---- the trip rule ----

TripRule read(const State& state) {
  const auto def = def_key(kTripRuleId);
  SlotHash hash;
  // The definition slot may be missing while settings are stored. Then exists is false but the
  // version is not 0, because the settings were hashed.
  const Slot* def_slot = state.slot(def);
  if (def_slot) hash.add(def, *def_slot);
  const auto map = stored_settings(state, kTripRuleId, hash);
  // Drops refused entries one by one before the full read; without this a single bad stored value
  // would reset the whole rule.
  const auto kept =
      usable(map, [](const Settings& m) { return TripSettings::from_settings(m).has_value(); });
  TripRule rule;
  // The defaults as a whole apply only if the kept entries are refused together.
  rule.settings = TripSettings::from_settings(kept).value_or(TripSettings::defaults());
  rule.version = hash.version();
  rule.exists = def_slot != nullptr;
  return rule;
}

bool known_tokens_only(std::string_view name) {
  // Only opening braces start a check, so a lone "}" passes, while "{year" without an end and
  // "{day}" are refused.
  for (auto open = name.find('{'); open != std::string_view::npos; open = name.find('{', open)) {
    const auto close = name.find('}', open);
    if (close == std::string_view::npos) return false;
    // For "{year} trip" open is 0 and close is 5, so four characters from position 1 give "year".
    const auto token = name.substr(open + 1, close - open - 1);
    if (token != "year" && token != "month" && token != "place") return false;
    // Goes on behind the closing brace. At the end of the name this equals its length, and find
    // then reports nothing more.
    open = close + 1;
  }
  return true;
}

std::expected<TripSettings, ApiError> from_request(const json& body, const TripSettings& current,
                                                   std::span<const PersonId> people) {
  if (!body.is_object()) return std::unexpected(bad("settings", "required"));
  // Changes go to a copy, so a field refused late leaves no half-applied settings behind.
  TripSettings out = current;
  // Null pointer for an absent field only. A JSON null counts as present and fails the type check
  // of its field.
  const auto field = [&](const char* key) -> const json* {
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  // Handles one whole-number field and returns the error, if there is one. An absent field gives
  // no error and does not call set, which keeps the current value.
  const auto whole = [&](const char* key, std::int64_t low, std::int64_t high,
                         auto set) -> std::optional<ApiError> {
    const json* v = field(key);
    if (!v) return std::nullopt;
    // Once this has passed, signed_of surely has a value, so it can be read without a check.
    if (!integer_in(*v, low, high)) return bad(key, "out_of_range");
    set(*signed_of(*v));
    return std::nullopt;
  };
  // Both ends are allowed. 10 is taken, but 9 is refused, and so is 10.0, which JSON parsing makes
  // a float.
  if (auto e = whole("away_km", 10, 1000,
                     [&](std::int64_t n) { out.rules.away_km = static_cast<double>(n); }))
    return std::unexpected(*e);
  if (auto e = whole("min_days", 1, 365,
                     [&](std::int64_t n) { out.rules.min_days = static_cast<std::uint64_t>(n); }))
    return std::unexpected(*e);
  // Zero is allowed here, unlike the other day counts. No lower bound is negative, so the casts to
  // unsigned cannot wrap.
  if (auto e = whole("join_gap_days", 0, 365, [&](std::int64_t n) {
        out.rules.join_gap_days = static_cast<std::uint64_t>(n);
      }))
    return std::unexpected(*e);
  if (const json* v = field("split_by_place")) {
    if (!v->is_boolean()) return std::unexpected(bad("split_by_place", "not_allowed_characters"));
    out.split.enabled = v->get<bool>();
  }
  if (auto e = whole("long_trip_days", 2, 365,
                     [&](std::int64_t n) { out.split.long_days = static_cast<std::uint64_t>(n); }))
    return std::unexpected(*e);
  if (auto e = whole("place_km", 5, 500,
                     [&](std::int64_t n) { out.split.group_km = static_cast<double>(n); }))
    return std::unexpected(*e);
  if (const json* v = field("people")) {
    auto ids = people_of(*v, people);
    if (!ids) return std::unexpected(ids.error());
    // The first star opens the success value, which is none for everybody; only a real list is
    // moved out with two stars.
    out.people = *ids ? People::just(std::move(**ids)) : People::all();
  }
  if (const json* v = field("name")) {
    if (!v->is_string()) return std::unexpected(bad("name", "not_allowed_characters"));
    // Cleaned before it is measured, so the limits and the token check apply to the text that is
    // kept and not to what was typed.
    auto name = qor_record::rules::clean_name(v->get_ref<const std::string&>());
    const auto n = qor_text::count_scalars(name);
    if (n == 0) return std::unexpected(bad("name", "required"));
    if (n > kPageNameMax) return std::unexpected(bad("name", "too_long"));
    if (!known_tokens_only(name)) return std::unexpected(bad("name", "not_allowed_characters"));
    out.name = std::move(name);
  }
  return out;
}

qor_cbor::Map record_map(const TripSettings& settings) { return map_of(settings.to_settings()); }

json to_json(const TripSettings& s) {
  return json{{"away_km", rounded(s.rules.away_km)},
              {"join_gap_days", s.rules.join_gap_days},
              {"long_trip_days", s.split.long_days},
              {"min_days", s.rules.min_days},
              {"name", s.name},
              {"people", people_json(s.people)},
              {"place_km", rounded(s.split.group_km)},
              {"split_by_place", s.split.enabled}};
}

// ---- condition rules ----

std::vector<AdvancedRule> read_advanced(const State& state) {
  // Goes in two passes: first collects the ids of condition rules from their definition keys, then
  // reads each rule's slots.
  constexpr std::string_view kPrefix = "rule/", kDef = "/def";
  std::set<std::string> ids;
  for (const auto& [key, slot] : state.with_prefix(kPrefix)) {
    // Prefix and ending take 5 + 4 = 9 characters, so "rule//def", with an empty id, is skipped
    // here.
    if (key.size() <= kPrefix.size() + kDef.size() || !key.ends_with(kDef)) continue;
    // The 9 is the length of prefix and ending together: "rule/rule-a/def" has 15 characters,
    // which leaves 6 for "rule-a".
    const auto id = std::string_view(key).substr(kPrefix.size(), key.size() - 9);
    // A setting that is itself named "def" also has this ending: "rule/a/setting/def" would give
    // the id "a/setting", and the slash gives it away. The trip rule has its own reader.
    if (id.find('/') != std::string_view::npos || id == kTripRuleId) continue;
    const auto* def = slot.value.as_array();
    // Each test guards the next: the first item is read only from an array that is not empty, and
    // its text only if it is text.
    if (def == nullptr || def->empty() || def->front().as_text() == nullptr ||
        *def->front().as_text() != "conditions")
      continue;
    // The set copies the id out of the slot's key and sorts, which gives the result its order by
    // id.
    ids.emplace(id);
  }
  std::vector<AdvancedRule> rules;
  for (const auto& id : ids) {
    AdvancedRule rule;
    rule.id = id;
    SlotHash hash;
    const auto def = def_key(id);
    // The slot is there, because the id was taken from its key and the state has not changed
    // since. The order of definition, state and settings must stay fixed, or versions would change
    // without a write.
    hash.add(def, *state.slot(def));
    const auto state_key = "rule/" + id + "/state";
    if (const Slot* s = state.slot(state_key)) {
      // Hashed whatever it holds, so switching a rule on or off moves its version too.
      hash.add(state_key, *s);
      if (const auto on = setting_of(s->value)) {
        if (const auto* n = std::get_if<Setting::Number>(&on->value)) {
          // 3 marks a deleted rule, which is left out altogether. Of the other numbers only 1
          // means enabled, and a value that is no number leaves the rule enabled.
          if (*n == 3) continue;
          rule.enabled = *n == 1;
        }
      }
    }
    const auto map = stored_settings(state, id, hash);
    const auto kept = usable(
        map, [](const Settings& m) { return ConditionsSettings::from_settings(m).has_value(); });
    rule.settings =
        ConditionsSettings::from_settings(kept).value_or(ConditionsSettings::defaults());
    // At least 1, since the definition was hashed above.
    rule.version = hash.version();
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::expected<std::optional<std::vector<std::string>>, ApiError> text_list(const json& body) {
  const auto it = body.find("places");
  // None means the field was not sent; an empty array gives an empty list instead, and the caller
  // stores that as an entry.
  if (it == body.end()) return std::nullopt;
  if (!it->is_array()) return std::unexpected(bad("places", "not_allowed_characters"));
  if (it->size() > kPlacesMax) return std::unexpected(bad("places", "too_long"));
  std::vector<std::string> places;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(bad("places", "not_allowed_characters"));
    const auto place = qor_text::trim_white_space(item.get_ref<const std::string&>());
    const auto n = qor_text::count_scalars(place);
    // Measured after trimming, so a place of nothing but spaces is refused as missing.
    if (n == 0) return std::unexpected(bad("places", "required"));
    if (n > kPlaceMax) return std::unexpected(bad("places", "too_long"));
    places.emplace_back(place);
  }
  return places;
}

std::expected<ConditionsSettings, ApiError> conditions_from_request(
    const json& body, std::span<const PersonId> people) {
  if (!body.is_object()) return std::unexpected(bad("settings", "required"));
  // Collects the fields as plain settings, checked mostly for their JSON type, so that the typed
  // reader below judges the values as it does for stored ones.
  Settings map;
  const auto name = body.find("name");
  // Unlike in a trip request, a missing name is an error here, as there are no current settings to
  // take it from.
  if (name == body.end()) return std::unexpected(bad("name", "required"));
  if (!name->is_string()) return std::unexpected(bad("name", "not_allowed_characters"));
  auto cleaned = qor_record::rules::clean_name(name->get_ref<const std::string&>());
  const auto length = qor_text::count_scalars(cleaned);
  if (length == 0) return std::unexpected(bad("name", "required"));
  if (length > kPageNameMax) return std::unexpected(bad("name", "too_long"));
  map.emplace("name", Setting::text(cleaned));
  if (const auto it = body.find("people"); it != body.end()) {
    auto ids = people_of(*it, people);
    if (!ids) return std::unexpected(ids.error());
    // For "all" no entry is made, and the reader's default for people applies.
    if (*ids) {
      Setting::List list;
      for (const auto& id : **ids) list.push_back(Setting::text(id));
      map.emplace("people", Setting::list(std::move(list)));
    }
  }
  for (const char* key : {"date_from", "date_to"}) {
    const auto it = body.find(key);
    if (it == body.end()) continue;
    // Only the type is checked here; whether the text is a usable date is left to from_settings.
    if (!it->is_string()) return std::unexpected(bad(key, "not_allowed_characters"));
    map.emplace(key, Setting::text(it->get_ref<const std::string&>()));
  }
  if (const auto it = body.find("months"); it != body.end()) {
    // Limits the length of the list only. A month of 13 passes this step as an integer and is left
    // to from_settings.
    if (!it->is_array() || it->size() > kMonthsMax)
      return std::unexpected(bad("months", "out_of_range"));
    Setting::List list;
    for (const auto& item : *it) {
      const auto n = signed_of(item);
      if (!n) return std::unexpected(bad("months", "out_of_range"));
      list.push_back(Setting::number(*n));
    }
    map.emplace("months", Setting::list(std::move(list)));
  }
  auto places = text_list(body);
  if (!places) return std::unexpected(places.error());
  if (*places) {
    Setting::List list;
    for (const auto& p : **places) list.push_back(Setting::text(p));
    map.emplace("places", Setting::list(std::move(list)));
  }
  auto settings = ConditionsSettings::from_settings(map);
  // The reader's error carries the key it refused, so the page learns which field to mark.
  if (!settings) return std::unexpected(bad(settings.error().key, "out_of_range"));
  // Settings can be valid and still hold no condition, for instance with a name alone; the error
  // then names the whole object because no single field is wrong.
  if (!settings->has_condition()) return std::unexpected(bad("settings", "required"));
  // The reader's result has another error type than this function, so the settings are moved out
  // of it first.
  return std::move(*settings);
}

qor_cbor::Map conditions_record_map(const ConditionsSettings& settings) {
  return map_of(settings.to_settings());
}

json advanced_json(const AdvancedRule& rule) {
  const auto& s = rule.settings;
  json settings{{"months", json(s.months)},
                {"name", s.name},
                {"people", people_json(s.people)},
                {"places", json(s.places)}};
  // Unset dates are left out rather than sent as null, while months and places are always sent, as
  // empty arrays if need be.
  if (s.date_from) settings["date_from"] = *s.date_from;
  if (s.date_to) settings["date_to"] = *s.date_to;
  return json{{"enabled", rule.enabled},
              {"id", rule.id},
              {"settings", std::move(settings)},
              {"type", "conditions"},
              {"version", rule.version}};
}

}  // namespace qor_album::rule_json
