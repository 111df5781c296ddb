/*
 * Turns untyped settings maps into checked rule values and back, tests one photo against a
 * condition rule, and fills in album names. Reading starts from the defaults, so an absent key
 * keeps its default, while a present but bad one ends the read with that key's name. Reading also
 * puts values into a fixed form, with days as padded text and months and places sorted without
 * repeats. `matches` depends on that form: it compares days as text and looks places up by binary
 * search. The functions keep no state between calls.
 */
#include "qor/album/rules/rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "qor/text/case.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_album::rules {
namespace {

// Null means the key is absent, which callers treat as "keep the default" and not as an error. The
// pointer leads into the map and is valid only as long as the entry is.
const Setting* find(const Settings& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// A text of 1 to 100 characters once trimmed, trimmed.
std::optional<std::string> short_text(const Setting& s) {
  const auto* text = std::get_if<Setting::Text>(&s.value);
  if (text == nullptr) return std::nullopt;
  const auto trimmed = qor_text::trim_white_space(*text);
  // The limit counts characters, not bytes: 100 accented letters of two bytes each still pass.
  // Counting after the trim makes a text of spaces only fail as empty.
  const auto n = qor_text::count_scalars(trimmed);
  if (n < 1 || n > 100) return std::nullopt;
  return std::string(trimmed);
}

// "all", or a list of non-empty texts (an empty list only when allowed).
std::optional<People> people_of(const Setting& s, bool empty_list_allowed) {
  // A text other than "all" is refused and not taken as a single id.
  if (const auto* text = std::get_if<Setting::Text>(&s.value)) {
    if (*text == "all") return People::all();
    return std::nullopt;
  }
  const auto* list = std::get_if<Setting::List>(&s.value);
  // An empty list means nobody. The trip rule accepts that, the condition rules do not, hence the
  // flag.
  if (list == nullptr || (list->empty() && !empty_list_allowed)) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& member : *list) {
    const auto* id = std::get_if<Setting::Text>(&member.value);
    // One bad member refuses the whole list. Ids that pass keep their order and repeats.
    if (id == nullptr || id->empty()) return std::nullopt;
    ids.push_back(*id);
  }
  return People::just(std::move(ids));
}

// The reverse of people_of: everyone becomes the text "all", and an empty list stays a list, so
// nobody is not turned into everyone.
Setting people_setting(const People& people) {
  if (people.is_all()) return Setting::text("all");
  Setting::List ids;
  for (const auto& id : *people.only) ids.push_back(Setting::text(id));
  return Setting::list(std::move(ids));
}

// 2024 and 2000 are leap years; 1900 is not, since 100 divides it and 400 does not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A real day written "YYYY-MM-DD", years 0000 to 9999.
bool is_day(std::string_view text) {
  // The length is checked first, because the fixed positions used from here on exist only in a
  // text of ten characters.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // Builds the number digit by digit: "2023" gives 2, 20, 202, 2023. It relies on the digit check
  // above.
  const auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  // The month must be known to be 1 to 12 before it is used as an index into the table of lengths.
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 29 days in a leap year, so "2024-02-29" passes and "2023-02-29" does not.
  const int length = month == 2 && leap(year) ? 29 : lengths[month - 1];
  return day <= length;
}

std::optional<std::string> day_of(const Setting& s) {
  const auto* text = std::get_if<Setting::Text>(&s.value);
  if (text == nullptr || !is_day(*text)) return std::nullopt;
  return *text;
}

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// Builds the result in a new string and never searches inserted text, so a replacement that
// contains `from` cannot repeat without end. `from` must not be empty, as an empty one would be
// found at the same place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  // Adds what follows the last hit, or the whole text when there was none.
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

BadSetting bad(std::string_view key) { return BadSetting{std::string(key)}; }

std::expected<std::optional<std::int64_t>, BadSetting> int_in(const Settings& map,
                                                              std::string_view key,
                                                              std::int64_t low, std::int64_t high) {
  const Setting* s = find(map, key);
  if (s == nullptr) return std::nullopt;
  const auto* n = std::get_if<Setting::Number>(&s->value);
  // Both limits are themselves allowed. A yes/no or a text is refused even if it looks like a
  // number.
  if (n == nullptr || *n < low || *n > high) return std::unexpected(bad(key));
  return *n;
}

std::expected<TripSettings, BadSetting> TripSettings::from_settings(const Settings& map) {
  TripSettings t;
  // Reads one whole number and hands it to `set`. The sense is reversed from int_in: an empty
  // result means no error, whether the key was absent or its value was stored.
  const auto whole = [&](const char* key, std::int64_t low, std::int64_t high,
                         auto set) -> std::optional<BadSetting> {
    auto v = int_in(map, key, low, high);
    if (!v) return v.error();
    // `v` has two layers: the first says whether the value was acceptable, the second whether
    // there was one. An absent key does not call `set`, which leaves the default.
    if (*v) set(**v);
    return std::nullopt;
  };
  if (auto e = whole("away_km", 1, 20000,
                     [&](std::int64_t v) { t.rules.away_km = static_cast<double>(v); })) {
    return std::unexpected(*e);
  }
  if (auto e = whole("min_days", 1, 365,
                     [&](std::int64_t v) { t.rules.min_days = static_cast<std::uint64_t>(v); })) {
    return std::unexpected(*e);
  }
  // The lower limit is 0 here, unlike the other numbers, so a gap of no days can be stored.
  if (auto e = whole("join_gap_days", 0, 365, [&](std::int64_t v) {
        t.rules.join_gap_days = static_cast<std::uint64_t>(v);
      })) {
    return std::unexpected(*e);
  }
  if (const Setting* s = find(map, "split_by_place")) {
    // Only a real yes/no counts; the numbers 0 and 1 are refused.
    const auto* yes = std::get_if<Setting::YesNo>(&s->value);
    if (yes == nullptr) return std::unexpected(bad("split_by_place"));
    t.split.enabled = *yes;
  }
  if (auto e = whole("long_trip_days", 1, 365,
                     [&](std::int64_t v) { t.split.long_days = static_cast<std::uint64_t>(v); })) {
    return std::unexpected(*e);
  }
  if (auto e = whole("place_km", 1, 20000,
                     [&](std::int64_t v) { t.split.group_km = static_cast<double>(v); })) {
    return std::unexpected(*e);
  }
  if (const Setting* s = find(map, "people")) {
    auto people = people_of(*s, true);
    if (!people) return std::unexpected(bad("people"));
    t.people = std::move(*people);
  }
  if (const Setting* s = find(map, "name")) {
    auto name = short_text(*s);
    if (!name) return std::unexpected(bad("name"));
    t.name = std::move(*name);
  }
  return t;
}

// Kilometres are kept as doubles but written as whole numbers, since reading accepts nothing else.
// A fraction is lost on the way: 23.5 is written as 24.
Settings TripSettings::to_settings() const {
  return {
      {"away_km", Setting::number(round_half_away(rules.away_km))},
      {"join_gap_days", Setting::number(static_cast<std::int64_t>(rules.join_gap_days))},
      {"long_trip_days", Setting::number(static_cast<std::int64_t>(split.long_days))},
      {"min_days", Setting::number(static_cast<std::int64_t>(rules.min_days))},
      {"name", Setting::text(name)},
      {"people", people_setting(people)},
      {"place_km", Setting::number(round_half_away(split.group_km))},
      {"split_by_place", Setting::yes_no(split.enabled)},
  };
}

// Checks name, people, start, end, months and places in that order, so the first bad one is the
// key reported. The trip rule has its own order, with the name last.
std::expected<ConditionsSettings, BadSetting> ConditionsSettings::from_settings(
    const Settings& map) {
  ConditionsSettings c;
  if (const Setting* s = find(map, "name")) {
    auto name = short_text(*s);
    if (!name) return std::unexpected(bad("name"));
    c.name = std::move(*name);
  }
  if (const Setting* s = find(map, "people")) {
    auto people = people_of(*s, false);
    if (!people) return std::unexpected(bad("people"));
    c.people = std::move(*people);
  }
  if (const Setting* s = find(map, "date_from")) {
    // A bad day leaves the optional empty, which the next line tells apart from an absent key, as
    // it runs only when the key was there.
    c.date_from = day_of(*s);
    if (!c.date_from) return std::unexpected(bad("date_from"));
  }
  if (const Setting* s = find(map, "date_to")) {
    c.date_to = day_of(*s);
    // Days are zero-padded, year first, so comparing them as text puts them in calendar order.
    // Equal days pass, and without a start any real day is a valid end.
    if (!c.date_to || (c.date_from && *c.date_from > *c.date_to))
      return std::unexpected(bad("date_to"));
  }
  if (const Setting* s = find(map, "months")) {
    const auto* list = std::get_if<Setting::List>(&s->value);
    if (list == nullptr) return std::unexpected(bad("months"));
    for (const auto& member : *list) {
      const auto* n = std::get_if<Setting::Number>(&member.value);
      if (n == nullptr || *n < 1 || *n > 12) return std::unexpected(bad("months"));
      c.months.push_back(static_cast<std::uint32_t>(*n));
    }
    // `unique` removes only neighbouring repeats, so the sort must come first: 8, 6, 7, 6 becomes
    // 6, 6, 7, 8 and then 6, 7, 8.
    std::sort(c.months.begin(), c.months.end());
    c.months.erase(std::unique(c.months.begin(), c.months.end()), c.months.end());
  }
  if (const Setting* s = find(map, "places")) {
    const auto* list = std::get_if<Setting::List>(&s->value);
    if (list == nullptr) return std::unexpected(bad("places"));
    for (const auto& member : *list) {
      auto place = short_text(member);
      if (!place) return std::unexpected(bad("places"));
      // Lower-casing comes before the sort and the removal of repeats, so "Paris" and "paris" end
      // up as one place.
      c.places.push_back(qor_text::to_lower(*place));
    }
    std::sort(c.places.begin(), c.places.end());
    c.places.erase(std::unique(c.places.begin(), c.places.end()), c.places.end());
  }
  return c;
}

// Unset dates and empty lists are left out, not written as empty values. Reading an absent key
// gives that same default, so the map reads back as the same rule.
Settings ConditionsSettings::to_settings() const {
  Settings map{{"name", Setting::text(name)}, {"people", people_setting(people)}};
  if (date_from) map.emplace("date_from", Setting::text(*date_from));
  if (date_to) map.emplace("date_to", Setting::text(*date_to));
  if (!months.empty()) {
    Setting::List list;
    for (const auto m : months) list.push_back(Setting::number(m));
    map.emplace("months", Setting::list(std::move(list)));
  }
  if (!places.empty()) {
    Setting::List list;
    for (const auto& p : places) list.push_back(Setting::text(p));
    map.emplace("places", Setting::list(std::move(list)));
  }
  return map;
}

bool ConditionsSettings::has_condition() const {
  // The name does not count. A list of people counts even when it is empty, because it is no
  // longer everyone.
  return date_from || date_to || !months.empty() || !places.empty() || !people.is_all();
}

// Every condition that is set must hold, while within people, months or places one match is
// enough. A rule with no condition matches every photo.
bool ConditionsSettings::matches(const RulePhoto& photo) const {
  if (people.only) {
    const auto& ids = *people.only;
    if (ids.empty() || std::find(ids.begin(), ids.end(), photo.person) == ids.end()) return false;
  }
  if (photo.day.empty()) {
    // A photo without a known date fails any rule that asks about dates or months. This also keeps
    // an empty day from reaching the end check below, where it would sort before every date and
    // pass.
    if (date_from || date_to || !months.empty()) return false;
  } else if (date_from && photo.day < *date_from) {
    return false;
  }
  if (date_to && photo.day > *date_to) return false;
  if (!months.empty()) {
    const auto& d = photo.day;
    // The month is read straight from its place in the text, so that place must exist and hold
    // digits. "2024-06-15" has 0 and 6 there, which gives 6.
    if (d.size() < 7 || d[5] < '0' || d[5] > '9' || d[6] < '0' || d[6] > '9') return false;
    const auto month = static_cast<std::uint32_t>((d[5] - '0') * 10 + (d[6] - '0'));
    if (std::find(months.begin(), months.end(), month) == months.end()) return false;
  }
  if (!places.empty()) {
    for (const auto& name : photo.places) {
      // The photo's place gets the same trimming and lower-casing as the stored ones, or " Paris "
      // would not meet "paris". The binary search needs the stored places in ascending order.
      const auto lower = qor_text::to_lower(qor_text::trim_white_space(name));
      if (std::binary_search(places.begin(), places.end(), lower)) return true;
    }
    return false;
  }
  return true;
}

std::string album_name(std::string_view name_template, std::int64_t year, std::uint32_t month,
                       std::string_view place) {
  std::string name(name_template);
  // The year is written without padding. The place goes in last, so a place name that itself
  // contains "{year}" is left as it is.
  replace_all(name, "{year}", std::to_string(year));
  char two[16];
  // Month 6 becomes "06". Sixteen bytes hold even the ten digits of the largest 32-bit number and
  // the closing zero.
  std::snprintf(two, sizeof two, "%02u", month);
  replace_all(name, "{month}", two);
  replace_all(name, "{place}", place);
  return name;
}

}  // namespace qor_album::rules
