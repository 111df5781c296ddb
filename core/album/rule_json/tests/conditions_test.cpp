// Condition rules read from the family state, checked as the page sends
// them, and written back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/album/rule_json/rules.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/text/utf8.hpp"
#include "rules_support.hpp"

namespace qor_album::rule_json {
namespace conditions_test {
namespace {

using json = nlohmann::json;
using qor_cbor::Value;
using qor_record::state::State;
using test::person;
using test::put;

// Builds the value of a definition slot: an array of the kind and the number 1. The array shape
// matters, since the reader test stores the bare text "conditions" for rule-n and expects no rule
// from it.
Value def(std::string_view kind) { return Value(qor_cbor::Array{Value(kind), Value(1)}); }

// Six definitions go in and two rules come out. The others drop out for one reason each: rule-t
// has another kind, rule-x/y has a slash in its id, rule-trips is the trip rule's own id, and
// rule-n holds no array. Storing rule-b before rule-a shows that the result is ordered by id, not
// by time of writing.
TEST(ConditionRulesRead, OnlyConditionDefinitionsOfPlainIdsAreRules) {
  State s;
  put(s, "rule/rule-b/def", def("conditions"), 1);
  put(s, "rule/rule-b/setting/months", Value(qor_cbor::Array{Value(7)}), 1);
  put(s, "rule/rule-a/def", def("conditions"), 2);
  // Stored with spaces and a capital, this place must read as "paris": reading cleans stored
  // values too, not only those a page sends.
  put(s, "rule/rule-a/setting/places", Value(qor_cbor::Array{Value(" Paris ")}), 2);
  put(s, "rule/rule-t/def", def("trip"), 3);
  put(s, "rule/rule-x/y/def", def("conditions"), 4);
  put(s, "rule/rule-trips/def", def("conditions"), 5);
  put(s, "rule/rule-n/def", Value("conditions"), 6);
  const auto rules = read_advanced(s);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, "rule-a");
  EXPECT_EQ(rules[0].settings.places, std::vector<std::string>{"paris"});
  EXPECT_EQ(rules[1].id, "rule-b");
  EXPECT_EQ(rules[1].settings.months, std::vector<std::uint32_t>{7});
  for (const auto& r : rules) {
    EXPECT_TRUE(r.enabled);
    EXPECT_GE(r.version, 1u);
    // Below 2^53 a whole number is exact in a double, so a page that reads JSON numbers as doubles
    // gets the version back unchanged.
    EXPECT_LT(r.version, 1ULL << 53);
  }
  EXPECT_NE(rules[0].version, rules[1].version);
}

// The optional is the expected enabled flag, and an empty one means the rule is not listed at all.
// State 1 is on, 2 and -1 are off and 3 hides. A text, or 2^63, which is one more than a signed
// 64-bit number holds, leaves the rule on.
TEST(ConditionRulesRead, StateHidesDisablesOrLeavesOn) {
  const std::vector<std::pair<Value, std::optional<bool>>> cases{
      {Value(1), true},   {Value(2), false},    {Value(3), std::nullopt},
      {Value(-1), false}, {Value("off"), true}, {Value(std::uint64_t{1} << 63), true},
  };
  for (const auto& [state, enabled] : cases) {
    State s;
    put(s, "rule/rule-a/def", def("conditions"), 1);
    put(s, "rule/rule-a/setting/name", Value("Summer"), 1);
    // Read before the state slot exists, to have a version to compare with. Writing the state must
    // move the version even where the rule stays on, as with state 1.
    const auto without = read_advanced(s);
    put(s, "rule/rule-a/state", state, 2);
    const auto rules = read_advanced(s);
    // A hidden rule leaves the list empty, so the row ends here, before rules[0] is touched.
    if (!enabled) {
      EXPECT_TRUE(rules.empty()) << state;
      continue;
    }
    ASSERT_EQ(rules.size(), 1u) << state;
    EXPECT_EQ(rules[0].enabled, *enabled) << state;
    EXPECT_EQ(rules[0].settings.name, "Summer");
    EXPECT_NE(rules[0].version, without[0].version);
  }
}

// One bad value costs a condition rule all its settings: even the good name "June" is gone and the
// default stands. The trip rule differs, as there a bad stored setting falls back alone.
TEST(ConditionRulesRead, StoredDatesOutOfOrderReadAsTheDefaults) {
  State s;
  put(s, "rule/rule-a/def", def("conditions"), 1);
  put(s, "rule/rule-a/setting/name", Value("June"), 1);
  put(s, "rule/rule-a/setting/date_from", Value("2023-06-10"), 1);
  // Both dates are real days, but the end lies a month before the start, which is enough for a
  // refusal. The month 13 below is out of range as well.
  put(s, "rule/rule-a/setting/date_to", Value("2023-05-10"), 1);
  put(s, "rule/rule-a/setting/months", Value(qor_cbor::Array{Value(13)}), 1);
  const auto rules = read_advanced(s);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].settings, ConditionsSettings::defaults());
  // The defaults name no person, date, month or place, so what is left of the rule has nothing to
  // select photos by.
  EXPECT_FALSE(rules[0].settings.has_condition());
}

// Checks a request body for a family whose one member is person 1. Any other person id, such as
// that of person 9, is therefore well formed but out of range.
std::expected<ConditionsSettings, ApiError> ask(const json& body) {
  const std::vector<PersonId> family{person(1)};
  return conditions_from_request(body, family);
}

TEST(ConditionRulesRequest, RefusalsNameTheFirstBadField) {
  // Thirteen entries, each a valid month, with 1 given twice. Without the repeat they would be a
  // full year, so the refusal shows that the length is checked before repeats are removed.
  json thirteen = json::array();
  for (int m = 1; m <= 12; ++m) thirteen.push_back(m);
  thirteen.push_back(1);
  // Fifty-one different short places, so only their number can be refused. The problem word is
  // "too_long", the same as for one place of 101 characters.
  json fifty_one = json::array();
  for (int i = 0; i < 51; ++i) fifty_one.push_back("p" + std::to_string(i));
  // Each row is a body, then the field and problem word expected. A name alone, or with people
  // "all", selects nothing and is refused under "settings". A null date counts as a wrong type,
  // not as an absent one, and 6.0 is no month because it is not written as a whole number.
  const std::vector<std::pair<json, std::pair<std::string, std::string>>> refused{
      {json("x"), {"settings", "required"}},
      {json::parse(R"({"months": [6]})"), {"name", "required"}},
      {json::parse(R"({"name": " ", "months": [6]})"), {"name", "required"}},
      {json::parse(R"({"name": 1, "months": [6]})"), {"name", "not_allowed_characters"}},
      {json{{"name", std::string(81, 'x')}, {"months", {6}}}, {"name", "too_long"}},
      {json::parse(R"({"name": "Summer"})"), {"settings", "required"}},
      {json::parse(R"({"name": "Summer", "people": "all"})"), {"settings", "required"}},
      {json::parse(R"({"name": "x", "people": []})"), {"people", "required"}},
      {json::parse(R"({"name": "x", "people": [7]})"), {"people", "not_allowed_characters"}},
      {json{{"name", "x"}, {"people", {person(9).text()}}}, {"people", "out_of_range"}},
      {json::parse(R"({"name": "x", "date_from": 20230201})"),
       {"date_from", "not_allowed_characters"}},
      {json::parse(R"({"name": "x", "date_to": null})"), {"date_to", "not_allowed_characters"}},
      {json::parse(R"({"name": "x", "date_from": "2023-02-30"})"), {"date_from", "out_of_range"}},
      {json::parse(R"({"name": "x", "date_from": "2023-2-3"})"), {"date_from", "out_of_range"}},
      {json::parse(R"({"name": "x", "date_from": "2023-06-10", "date_to": "2023-06-09"})"),
       {"date_to", "out_of_range"}},
      {json::parse(R"({"name": "x", "months": [13]})"), {"months", "out_of_range"}},
      {json::parse(R"({"name": "x", "months": [0]})"), {"months", "out_of_range"}},
      {json::parse(R"({"name": "x", "months": [6.0]})"), {"months", "out_of_range"}},
      {json::parse(R"({"name": "x", "months": 6})"), {"months", "out_of_range"}},
      {json{{"name", "x"}, {"months", thirteen}}, {"months", "out_of_range"}},
      {json::parse(R"({"name": "x", "places": "Paris"})"), {"places", "not_allowed_characters"}},
      {json::parse(R"({"name": "x", "places": [1]})"), {"places", "not_allowed_characters"}},
      {json::parse(R"({"name": "x", "places": ["  "]})"), {"places", "required"}},
      {json{{"name", "x"}, {"places", {std::string(101, 'p')}}}, {"places", "too_long"}},
      {json{{"name", "x"}, {"places", fifty_one}}, {"places", "too_long"}},
  };
  // The assertion inside the helper returns only from the helper, so a failing row does not stop
  // the later ones.
  for (const auto& [body, want] : refused)
    test::expect_refused(ask(body), body, want.first, want.second);
}

TEST(ConditionRulesRequest, AcceptedRulesAreCleanedAndReadBack) {
  // The months come back sorted and without repeats: 8, 6, 7, 6 becomes 6, 7, 8.
  auto got = ask(json::parse(R"({"name": "Summer", "months": [8, 6, 7, 6]})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Summer");
  EXPECT_EQ(got->months, (std::vector<std::uint32_t>{6, 7, 8}));

  // " Paris " and "paris" become one place once trimmed and lower-cased, and "lyon" sorts before
  // it. The name is trimmed but keeps its capitals. Equal dates are accepted as a range of one
  // day, here a real 29 February.
  got = ask(json{{"name", "  Trips to Paris "},
                 {"places", {" Paris ", "LYON", "paris"}},
                 {"people", {person(1).text()}},
                 {"date_from", "2024-02-29"},
                 {"date_to", "2024-02-29"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Trips to Paris");
  EXPECT_EQ(got->places, (std::vector<std::string>{"lyon", "paris"}));

  // Through the record map and the state reader unchanged.
  State s;
  // The definition makes the id a rule; the settings slots written below would not do so on their
  // own.
  put(s, "rule/rule-a/def", def("conditions"), 1);
  put(s, "rule/rule-a/state", Value(1), 1);
  test::put_map(s, "rule-a", conditions_record_map(*got), 1);
  const auto rules = read_advanced(s);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].settings, *got);

  const auto j = advanced_json(rules[0]);
  // The JSON shows an empty months list although the rule has no months, so the page finds the key
  // either way. Keys are in alphabetical order, as the JSON library keeps them.
  EXPECT_EQ(j["settings"].dump(), R"({"date_from":"2024-02-29","date_to":"2024-02-29","months":[],)"
                                  R"("name":"Trips to Paris","people":[")" +
                                      person(1).text() + R"("],"places":["lyon","paris"]})");
  EXPECT_EQ(j["type"], "conditions");
  EXPECT_EQ(j["id"], "rule-a");
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["version"], rules[0].version);
}

TEST(ConditionRulesJson, NoDatesNoDateKeys) {
  // The dates are the only settings left out when unset; months and places still appear as empty
  // lists. The rule is off and has version 42, so both values are seen to pass through.
  AdvancedRule rule{"rule-a", ConditionsSettings::defaults(), false, 42};
  EXPECT_EQ(advanced_json(rule).dump(),
            R"({"enabled":false,"id":"rule-a","settings":{"months":[],"name":"Album",)"
            R"("people":"all","places":[]},"type":"conditions","version":42})");
}

// Dates: accepted exactly when Python's datetime takes them (29 February of
// leap and common years, century years).
TEST(ConditionRulesRequest, DatesAgreeWithPython) {
  // 2000 is a leap year because 400 divides it, and 1900 is not because only 100 does. The last
  // two entries are the first and last days that Python's datetime can hold.
  const std::vector<std::string> dates{"2024-02-29", "2023-02-29", "2000-02-29", "1900-02-29",
                                       "2023-02-28", "2023-04-31", "2023-12-31", "2023-13-01",
                                       "2023-00-10", "2023-01-00", "0001-01-01", "9999-12-31"};
  std::string lines, ours;
  for (const auto& d : dates) {
    lines += d + "\n";
    // A date alone is condition enough and the name is valid, so a refusal can come only from the
    // date. The "1" or "0" per line must match the script's output exactly.
    ours += ask(json{{"name", "x"}, {"date_from", d}}) ? "1\n" : "0\n";
  }
  EXPECT_EQ(ours, test::python("date", lines));
}

// Name lengths as Python counts NFC, stripped text: combining accents
// compose, wide and no-break spaces are trimmed.
TEST(ConditionRulesRequest, NameLengthsAgreeWithPython) {
  std::string e_acute_80, spaced;
  // Each round adds an e and a combining acute accent, two characters that NFC joins into one. The
  // 160 characters thus count as 80, just within the limit, and one more x makes 81.
  for (int i = 0; i < 80; ++i) e_acute_80 += "e\xcc\x81";
  for (int i = 0; i < 80; ++i) spaced += "a";
  const std::vector<std::string> names{e_acute_80, e_acute_80 + "x",
                                       "\xe3\x80\x80" + spaced + "\xc2\xa0",
                                       "\xe3\x80\x80" + spaced + "b\xc2\xa0", " \t\n"};
  std::string lines, ours;
  for (const auto& n : names) {
    // Dumping the name as JSON escapes the line break in the last one, so each name stays on one
    // input line.
    lines += json(n).dump() + "\n";
    const auto got = ask(json{{"name", n}, {"months", {1}}});
    if (got) {
      ours += std::to_string(qor_text::count_scalars(got->name)) + "\n";
    } else {
      // For a refused name the problem word stands in place of the length, so one string compares
      // both outcomes.
      ours += got.error().details()->at("fields")[0]["problem"].get<std::string>() + "\n";
    }
  }
  const auto theirs = test::python("name", lines);
  // Python's lengths, with the page's limit applied.
  std::string expected;
  std::size_t at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto end = theirs.find('\n', at);
    // Each answer line is a bare number; `at` then moves past its line break to the next one.
    const auto n = std::stoul(theirs.substr(at, end - at));
    at = end + 1;
    // A length of 0 becomes "required", 80 stays "80" and 81 becomes "too_long".
    expected += n == 0 ? "required\n" : n > 80 ? "too_long\n" : std::to_string(n) + "\n";
  }
  EXPECT_EQ(ours, expected);
}

TEST(ConditionRulesRecord, Cbor2ReEncodesTheMapUnchanged) {
  // One rule uses every field, while the other leaves people, places and dates unset, so the
  // encoding is checked for maps of different sizes.
  auto full = ask(json{{"name", "All of it"},
                       {"places", {"Paris", "Lyon"}},
                       {"people", {person(1).text()}},
                       {"months", {12, 1}},
                       {"date_from", "2020-01-01"},
                       {"date_to", "2024-12-31"}});
  auto small = ask(json{{"name", "Summer"}, {"months", {6, 7, 8}}});
  // Both results are dereferenced below, so the test has to stop here if either was refused.
  ASSERT_TRUE(full && small);
  std::string lines;
  for (const auto* s : {&*full, &*small})
    lines += qor_testkit::to_hex(Value(conditions_record_map(*s)).encode()) + "\n";
  EXPECT_EQ(test::python("canonical", lines), "1\n1\n");
}

}  // namespace
}  // namespace conditions_test
}  // namespace qor_album::rule_json
