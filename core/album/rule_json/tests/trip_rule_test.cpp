// The trip rule read from the family state with its version, checked as the
// page sends it, and written back as the map of a rule entry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/album/rule_json/rules.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/hex.hpp"
#include "rules_support.hpp"

namespace qor_album::rule_json {
namespace {

using json = nlohmann::json;
using qor_cbor::Value;
using qor_record::state::State;
using test::person;
using test::put;

// Version 0 is kept for a rule that is not stored: a stored one has at least 1, as the next test
// checks. `exists` tells the two apart as well, since the settings alone are the same defaults.
TEST(TripRuleRead, NothingStoredReadsAsTheDefaults) {
  const auto rule = read(State{});
  EXPECT_EQ(rule.settings, TripSettings::defaults());
  EXPECT_EQ(rule.version, 0u);
  EXPECT_FALSE(rule.exists);
}

TEST(TripRuleRead, ADefinitionAloneIsDefinedWithAVersion) {
  State s;
  // No setting slot is written, so the version must come from the definition itself.
  put(s, "rule/rule-trips/def", Value(qor_cbor::Array{Value("trip"), Value(2)}), 1);
  const auto rule = read(s);
  EXPECT_EQ(rule.settings, TripSettings::defaults());
  EXPECT_GE(rule.version, 1u);
  EXPECT_LT(rule.version, 1ULL << 53);
  EXPECT_TRUE(rule.exists);
}

// The stored distance 0 is below the lowest allowed 1, so it reads as the default 70. The days and
// the name beside it are good and are kept, where a single call to from_settings would refuse the
// map as a whole.
TEST(TripRuleRead, ABadStoredSettingFallsBackAloneAndStillCounts) {
  State s;
  put(s, "rule/rule-trips/def", Value(qor_cbor::Array{Value("trip"), Value(2)}), 1);
  put(s, "rule/rule-trips/setting/away_km", Value(0), 2);
  put(s, "rule/rule-trips/setting/min_days", Value(3), 3);
  put(s, "rule/rule-trips/setting/name", Value("{place}"), 4);
  auto rule = read(s);
  EXPECT_EQ(rule.settings.rules.away_km, 70.0);
  EXPECT_EQ(rule.settings.rules.min_days, 3u);
  EXPECT_EQ(rule.settings.name, "{place}");

  // Bytes convert to no setting: ignored, yet the version moves.
  const auto before = rule.version;
  // The default gap of 7 days stays. The version still has to change, because a slot was written
  // even though its value cannot be used.
  put(s, "rule/rule-trips/setting/join_gap_days", Value(qor_cbor::Bytes{1, 2}), 5);
  rule = read(s);
  EXPECT_EQ(rule.settings.rules.join_gap_days, 7u);
  EXPECT_NE(rule.version, before);
}

// The version follows the entry that wrote a slot, not only the value in it. Writing 3 over 3 with
// a later entry leaves the settings equal but gives a new version, while two reads of an unchanged
// state agree.
TEST(TripRuleRead, TheSameValueSetAgainIsANewVersion) {
  State s;
  put(s, "rule/rule-trips/def", Value(qor_cbor::Array{Value("trip"), Value(2)}), 1);
  put(s, "rule/rule-trips/setting/min_days", Value(3), 2);
  const auto first = read(s);
  EXPECT_EQ(read(s), first);  // stable
  put(s, "rule/rule-trips/setting/min_days", Value(3), 3);
  const auto second = read(s);
  EXPECT_EQ(second.settings, first.settings);
  EXPECT_NE(second.version, first.version);
}

// {"settings": ...} as the page sends it, over the defaults, with one
// family member.
std::expected<TripSettings, ApiError> ask(const json& body) {
  const std::vector<PersonId> family{person(1)};
  return from_request(body, TripSettings::defaults(), family);
}

// The page's limits are narrower than those for stored settings: 1001 km is refused here, while
// from_settings takes up to 20000. Whole numbers must be written as such, so 70.0 fails. The value
// 2^64 - 1 does not fit a signed 64-bit number and must be refused, not wrapped to -1. In a name,
// an opening brace must begin a known placeholder in lower case, which is why "{Year}" and
// "{{year}" fail.
TEST(TripRuleRequest, RefusalsNameTheFirstBadField) {
  const std::vector<std::pair<json, std::pair<std::string, std::string>>> refused{
      {json::parse(R"([1])"), {"settings", "required"}},
      {json::parse(R"({"away_km": 70.0})"), {"away_km", "out_of_range"}},
      {json::parse(R"({"away_km": 1001})"), {"away_km", "out_of_range"}},
      {json::parse(R"({"away_km": 9})"), {"away_km", "out_of_range"}},
      {json::parse(R"({"away_km": "70"})"), {"away_km", "out_of_range"}},
      {json::parse(R"({"away_km": null})"), {"away_km", "out_of_range"}},
      {json::parse(R"({"away_km": 18446744073709551615})"), {"away_km", "out_of_range"}},
      {json::parse(R"({"min_days": 0})"), {"min_days", "out_of_range"}},
      {json::parse(R"({"join_gap_days": 366})"), {"join_gap_days", "out_of_range"}},
      {json::parse(R"({"split_by_place": "yes"})"), {"split_by_place", "not_allowed_characters"}},
      {json::parse(R"({"long_trip_days": 1})"), {"long_trip_days", "out_of_range"}},
      {json::parse(R"({"place_km": 501})"), {"place_km", "out_of_range"}},
      {json::parse(R"({"people": []})"), {"people", "required"}},
      {json::parse(R"({"people": ["all"]})"), {"people", "not_allowed_characters"}},
      {json::parse(R"({"people": "everyone"})"), {"people", "not_allowed_characters"}},
      {json{{"people", {person(2).text()}}}, {"people", "out_of_range"}},
      {json::parse(R"({"name": 5})"), {"name", "not_allowed_characters"}},
      {json::parse(R"({"name": "   "})"), {"name", "required"}},
      {json{{"name", std::string(81, 'x')}}, {"name", "too_long"}},
      {json::parse(R"({"name": "{Year}"})"), {"name", "not_allowed_characters"}},
      {json::parse(R"({"name": "trip {}"})"), {"name", "not_allowed_characters"}},
      {json::parse(R"({"name": "trip {"})"), {"name", "not_allowed_characters"}},
      {json::parse(R"({"name": "{{year}"})"), {"name", "not_allowed_characters"}},
      // Two bad fields: only the first in the fixed order.
      {json::parse(R"({"name": "", "away_km": 5})"), {"away_km", "out_of_range"}},
  };
  // The body is passed along so that a failure prints the row it came from.
  for (const auto& [body, want] : refused)
    test::expect_refused(ask(body), body, want.first, want.second);
}

TEST(TripRuleRequest, AcceptedFieldsChangeOnlyThemselves) {
  // These values sit at or near the limits: 1000 km is accepted where 1001 was refused, and 2 days
  // where 1 was.
  auto got = ask(json::parse(R"({"away_km": 1000, "long_trip_days": 2, "place_km": 5})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rules.away_km, 1000.0);
  EXPECT_EQ(got->split.long_days, 2u);
  EXPECT_EQ(got->split.group_km, 5.0);

  got = ask(json::parse(R"({"name": "  {place} {year}  ", "split_by_place": false})"));
  ASSERT_TRUE(got);
  // The expected value starts from the defaults and changes two fields, so the comparison also
  // proves that no other field moved. The spaces around the name are trimmed, those inside stay.
  auto want = TripSettings::defaults();
  want.name = "{place} {year}";
  want.split.enabled = false;
  EXPECT_EQ(*got, want);

  // A lone closing brace is ordinary text; only an opening one is held to the known placeholders.
  got = ask(json{{"people", {person(1).text()}}, {"name", "Trip } {month}"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->people, qor_album::rules::People::just({person(1).text()}));
  EXPECT_EQ(got->name, "Trip } {month}");
  // Eighty characters is the longest name accepted, as 81 were refused above.
  got = ask(json{{"people", "all"}, {"name", std::string(80, 'x')}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->people.is_all());
}

// The fractions are set directly, because a request takes whole kilometres only. 70.5 becomes 71
// and 2.4 becomes 2.
TEST(TripRuleJson, RoundsKilometresHalvesAwayFromZero) {
  auto s = TripSettings::defaults();
  s.rules.away_km = 70.5;
  s.split.group_km = 2.4;
  EXPECT_EQ(
      to_json(s).dump(),
      R"({"away_km":71,"join_gap_days":7,"long_trip_days":5,"min_days":1,)"
      R"("name":"{year}-{month} {place}","people":"all","place_km":2,"split_by_place":true})");
  s.people = qor_album::rules::People::just({person(1).text()});
  // A list of people is written as a JSON array even when it holds one id; "all" is the only plain
  // text form.
  EXPECT_EQ(to_json(s)["people"], json{person(1).text()});
}

TEST(TripRuleRecord, TheMapReadsBackAsTheSettings) {
  // Every value differs from its default, so a key lost or misspelt on the way would show up as a
  // default in the final comparison. The gap of 0 days is the lowest allowed and must not be taken
  // for unset.
  auto accepted = ask(json{{"away_km", 250},
                           {"min_days", 2},
                           {"join_gap_days", 0},
                           {"split_by_place", false},
                           {"long_trip_days", 9},
                           {"place_km", 12},
                           {"people", {person(1).text()}},
                           {"name", "{place}, {year}"}});
  ASSERT_TRUE(accepted);
  const auto map = record_map(*accepted);
  EXPECT_EQ(map.size(), 8u);
  State s;
  // The definition and the settings come from different entries, 1 and 2, and the reader has to
  // combine them into one rule.
  put(s, "rule/rule-trips/def", Value(qor_cbor::Array{Value("trip"), Value(2)}), 1);
  test::put_map(s, "rule-trips", map, 2);
  EXPECT_EQ(read(s).settings, *accepted);
}

// Setting numbers are signed 64-bit, while CBOR integers reach further both ways. 2^63 is one too
// large. CBOR stores a negative as -1 - n, so n = 2^63 is one too small and n = 2^63 - 1 is
// exactly the minimum.
TEST(RuleSettings, CborItemsAsSettings) {
  using qor_cbor::Negative;
  EXPECT_EQ(setting_of(Value(std::uint64_t{1} << 63)), std::nullopt);
  EXPECT_EQ(setting_of(Value(Negative{std::uint64_t{1} << 63})), std::nullopt);
  EXPECT_EQ(setting_of(Value(Negative{(std::uint64_t{1} << 63) - 1})),
            Setting::number(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(setting_of(Value(qor_cbor::Bytes{})), std::nullopt);
  // One item that cannot be converted makes the whole array fail; it is not skipped.
  EXPECT_EQ(setting_of(Value(qor_cbor::Array{Value(1), Value(qor_cbor::Bytes{})})), std::nullopt);
  // The key here is the number 1, and a settings map has text keys only.
  EXPECT_EQ(setting_of(Value(qor_cbor::Map{}.with(1, 2))), std::nullopt);
  // "b" is added before "a", though a settings map is sorted by key. The way there and back must
  // still give an equal value, with the negative number and the yes/no inside the list intact.
  const auto nested = Value(
      qor_cbor::Map{}.with("b", Value(qor_cbor::Array{Value(-3), Value(true)})).with("a", "x"));
  const auto s = setting_of(nested);
  ASSERT_TRUE(s);
  EXPECT_EQ(value_of(*s), nested);
}

// python3-cbor2's canonical encoding of what record_map gives is the same
// bytes: the map is in encoded-key order with shortest integers.
TEST(TripRuleRecord, Cbor2ReEncodesTheMapUnchanged) {
  // Set directly and not through a request, since 20000 km is more than the page may send. It
  // needs a longer CBOR integer than the gap of 0, so more than one integer size is checked.
  auto wide = TripSettings::defaults();
  wide.rules.away_km = 20000;
  wide.rules.join_gap_days = 0;
  wide.split.group_km = 23.5;
  wide.people = qor_album::rules::People::just({person(1).text(), person(2).text()});
  // The bytes spell two accented letters of two bytes each, so the text's byte length differs from
  // its character count.
  wide.name = "Reise nach {place} \xc3\xa9t\xc3\xa9 {year}";
  std::string lines;
  for (const auto& s : {TripSettings::defaults(), wide}) {
    // Hex keeps each encoded map on one line, whatever bytes it contains, and the script answers
    // with one line for each.
    lines += qor_testkit::to_hex(Value(record_map(s)).encode()) + "\n";
  }
  const auto got = test::python("canonical", lines);
  EXPECT_EQ(got, "1\n1\n");
}

}  // namespace
}  // namespace qor_album::rule_json
