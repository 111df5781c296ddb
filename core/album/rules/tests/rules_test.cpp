// Rule settings read, checked and written back; condition tests; names.

#include <gtest/gtest.h>

#include "qor/album/rules/rules.hpp"

namespace qor_album::rules {
namespace {

using S = Setting;

// Here n counts copies of s, not bytes: 100 copies of "é" are 100 characters but 200 bytes in
// UTF-8, so the name cases can tell a limit in characters from one in bytes. A zero or negative n
// gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One row for either settings reader. Just the key in the error is compared, so a map with two bad
// values also fixes which of them is checked first.
struct Case {
  const char* name;
  Settings map;
  std::optional<std::string> refused;  // none: accepted
};

// Limits are tested on both sides: away_km accepts 1 and 20000 but refuses 0 and 20001. Nothing is
// converted between kinds, so the text "70" is no number and 1 is no yes/no. The only word
// accepted for people is case-sensitive, which is why "All" fails. An empty people list passes
// here, although ConditionsSettings refuses it.
TEST(TripSettings, ReadingChecksEveryKeyInOrder) {
  const Case cases[] = {
      {"empty map gives the defaults", {}, std::nullopt},
      {"unknown keys are ignored", {{"colour", S::text("red")}}, std::nullopt},
      {"away_km 0", {{"away_km", S::number(0)}}, "away_km"},
      {"away_km 1", {{"away_km", S::number(1)}}, std::nullopt},
      {"away_km 20000", {{"away_km", S::number(20000)}}, std::nullopt},
      {"away_km 20001", {{"away_km", S::number(20001)}}, "away_km"},
      {"away_km as a text", {{"away_km", S::text("70")}}, "away_km"},
      {"join_gap_days 0", {{"join_gap_days", S::number(0)}}, std::nullopt},
      {"min_days 365", {{"min_days", S::number(365)}}, std::nullopt},
      {"min_days 366", {{"min_days", S::number(366)}}, "min_days"},
      {"split_by_place as 1", {{"split_by_place", S::number(1)}}, "split_by_place"},
      {"bad away_km and name", {{"away_km", S::number(0)}, {"name", S::text(" ")}}, "away_km"},
      {"people []", {{"people", S::list({})}}, std::nullopt},
      {"people with an empty id", {{"people", S::list({S::text("p1"), S::text("")})}}, "people"},
      {"people All", {{"people", S::text("All")}}, "people"},
      {"people a number", {{"people", S::number(1)}}, "people"},
      {"name of spaces", {{"name", S::text("   ")}}, "name"},
      {"name of 100 é", {{"name", S::text(repeat("é", 100))}}, std::nullopt},
      {"name of 101 é", {{"name", S::text(repeat("é", 101))}}, "name"},
      {"place_km 0", {{"place_km", S::number(0)}}, "place_km"},
      {"long_trip_days 366", {{"long_trip_days", S::number(366)}}, "long_trip_days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TripSettings::from_settings(c.map);
    if (c.refused) {
      // This must be an ASSERT, because reading error() from a result that holds a value is
      // undefined. A failure ends the whole test, so the rows after it do not run; the trace names
      // the row that stopped it.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().key, *c.refused);
    } else {
      // The streamed key is evaluated only when the assertion fails, which is just when an error
      // exists to read.
      ASSERT_TRUE(got.has_value()) << got.error().key;
    }
  }
}

TEST(TripSettings, ValuesReadAndWrittenBack) {
  // Every value here differs from its default, so a key that the reader skipped would show up as a
  // mismatch below.
  auto t = TripSettings::from_settings({{"away_km", S::number(120)},
                                        {"min_days", S::number(2)},
                                        {"join_gap_days", S::number(0)},
                                        {"split_by_place", S::yes_no(false)},
                                        {"long_trip_days", S::number(9)},
                                        {"place_km", S::number(15)},
                                        {"people", S::list({S::text("b"), S::text("a")})},
                                        {"name", S::text("  Trip {place} ")}});
  ASSERT_TRUE(t.has_value());
  // The fields are positional: distance, then join gap, then minimum days. The 0 is therefore
  // join_gap_days and the 2 is min_days, not the order of the map above.
  EXPECT_EQ(t->rules, (TripRules{120.0, 0, 2}));
  EXPECT_EQ(t->split, (SplitRules{false, 9, 15.0}));
  EXPECT_EQ(t->people, People::just({"b", "a"}));
  EXPECT_EQ(t->name, "Trip {place}");
  // Reading back what was written must give an equal object, so to_settings has to write each
  // value in a form that from_settings accepts.
  EXPECT_EQ(TripSettings::from_settings(t->to_settings()), t);

  // All eight keys are written even when they hold defaults, so a changed default or a new key has
  // to be changed here too.
  const Settings defaults = TripSettings::defaults().to_settings();
  EXPECT_EQ(defaults, (Settings{{"away_km", S::number(70)},
                                {"join_gap_days", S::number(7)},
                                {"long_trip_days", S::number(5)},
                                {"min_days", S::number(1)},
                                {"name", S::text("{year}-{month} {place}")},
                                {"people", S::text("all")},
                                {"place_km", S::number(40)},
                                {"split_by_place", S::yes_no(true)}}));
  TripSettings half;
  half.rules.away_km = 70.5;
  half.split.group_km = 12.5;
  // Distances may hold fractions but are written as whole numbers, with halves going up.
  // Truncation or rounding half to even would give 70 and 12 instead of 71 and 13.
  EXPECT_EQ(half.to_settings().at("away_km"), S::number(71));
  EXPECT_EQ(half.to_settings().at("place_km"), S::number(13));
}

// Dates must exist in the calendar and be padded with zeros: 1900 is divisible by 100 but not by
// 400, so it has no 29 February, while 2000 has one. Equal bounds are accepted; reversed bounds
// are blamed on date_to. The last row has a bad name and a bad people list, and shows that the
// name is checked first.
TEST(ConditionsSettings, ReadingChecksEveryKeyInOrder) {
  const Case cases[] = {
      {"empty map", {}, std::nullopt},
      {"people []", {{"people", S::list({})}}, "people"},
      {"people [p1]", {{"people", S::list({S::text("p1")})}}, std::nullopt},
      {"people All", {{"people", S::text("All")}}, "people"},
      {"2023-02-29", {{"date_from", S::text("2023-02-29")}}, "date_from"},
      {"1900-02-29", {{"date_from", S::text("1900-02-29")}}, "date_from"},
      {"2024-02-29", {{"date_from", S::text("2024-02-29")}}, std::nullopt},
      {"2000-02-29", {{"date_from", S::text("2000-02-29")}}, std::nullopt},
      {"0000-01-01", {{"date_from", S::text("0000-01-01")}}, std::nullopt},
      {"2024-2-29", {{"date_from", S::text("2024-2-29")}}, "date_from"},
      {"2024-04-31", {{"date_to", S::text("2024-04-31")}}, "date_to"},
      {"2024-13-01", {{"date_to", S::text("2024-13-01")}}, "date_to"},
      {"a date as a number", {{"date_to", S::number(20240101)}}, "date_to"},
      {"equal bounds",
       {{"date_from", S::text("2024-05-03")}, {"date_to", S::text("2024-05-03")}},
       std::nullopt},
      {"to a day early",
       {{"date_from", S::text("2024-05-03")}, {"date_to", S::text("2024-05-02")}},
       "date_to"},
      {"months with 0", {{"months", S::list({S::number(3), S::number(0)})}}, "months"},
      {"months as a text", {{"months", S::text("3")}}, "months"},
      {"places with an empty one", {{"places", S::list({S::text(" ")})}}, "places"},
      {"name of 101", {{"name", S::text(repeat("n", 101))}, {"people", S::list({})}}, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ConditionsSettings::from_settings(c.map);
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().key, *c.refused);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().key;
    }
  }
}

TEST(ConditionsSettings, ListsAreSortedAndWrittenBack) {
  // The places are trimmed and put in lower case, beyond ASCII too, before duplicates go: " Paris"
  // and "paris" are equal only after that. "évora" sorts last because its first UTF-8 byte is
  // greater than "p".
  auto c = ConditionsSettings::from_settings(
      {{"months", S::list({S::number(12), S::number(3), S::number(3)})},
       {"places", S::list({S::text(" Paris"), S::text("paris"), S::text("ÉVORA ")})}});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->months, (std::vector<std::uint32_t>{3, 12}));
  EXPECT_EQ(c->places, (std::vector<std::string>{"paris", "évora"}));
  EXPECT_TRUE(c->has_condition());
  EXPECT_EQ(ConditionsSettings::from_settings(c->to_settings()), c);

  const auto defaults = ConditionsSettings::defaults();
  EXPECT_FALSE(defaults.has_condition());
  // Conditions that are not set leave no key at all, unlike TripSettings, which writes its
  // defaults out in full.
  EXPECT_EQ(defaults.to_settings(),
            (Settings{{"name", S::text("Album")}, {"people", S::text("all")}}));
}

// The braces hold a person id, a date and the place names. Each block sets one condition, and a
// photo that lacks the value asked for fails it, while values without a condition are ignored.
TEST(ConditionsSettings, Matching) {
  ConditionsSettings day;
  // Equal bounds select a single day, so both ends are inclusive.
  day.date_from = day.date_to = "2024-05-03";
  EXPECT_TRUE(day.matches({"", "2024-05-03", {}}));
  EXPECT_FALSE(day.matches({"", "2024-05-04", {}}));
  EXPECT_FALSE(day.matches({"", "", {}}));

  ConditionsSettings months;
  months.months = {3, 12};
  EXPECT_TRUE(months.matches({"", "2020-12-31", {}}));
  EXPECT_FALSE(months.matches({"", "2020-11-30", {}}));
  EXPECT_FALSE(months.matches({"", "", {}}));

  // The field is set directly, without from_settings, so it must already be trimmed and in lower
  // case. The photo's names are normalised during matching, and one equal name among several is
  // enough.
  ConditionsSettings place;
  place.places = {"paris"};
  const std::vector<std::string> names = {"Lyon", "  PARIS "};
  const std::vector<std::string> other = {"Lyon"};
  EXPECT_TRUE(place.matches({"", "", names}));
  EXPECT_FALSE(place.matches({"", "", other}));
  EXPECT_FALSE(place.matches({"", "2020-01-01", {}}));

  ConditionsSettings who;
  who.people = People::just({"p1", "p2"});
  EXPECT_TRUE(who.matches({"p2", "", {}}));
  EXPECT_FALSE(who.matches({"p3", "", {}}));
  EXPECT_FALSE(who.matches({"", "", {}}));
  // An empty list of people matches nobody; it does not mean everyone.
  who.people = People::just({});
  EXPECT_FALSE(who.matches({"p1", "", {}}));
}

TEST(AlbumName, FillsEachPlaceholderOnce) {
  EXPECT_EQ(album_name("{year}-{month} {place}", 2024, 3, "Rome"), "2024-03 Rome");
  EXPECT_EQ(album_name("{month}", 2024, 11, ""), "11");
  EXPECT_EQ(album_name("{place} and {place}", 2024, 1, "Oslo"), "Oslo and Oslo");
  // Text that was filled in is not scanned again. Replacing {place} first and {year} and {month}
  // afterwards would give "-44 03 -44" here.
  EXPECT_EQ(album_name("{place} {year}", -44, 3, "{year} {month}"), "{year} {month} -44");
  EXPECT_EQ(album_name("No placeholders", 1, 1, "x"), "No placeholders");
}

// A missing key is a success with an empty optional, while a key that is present but unusable is
// an error naming it. The range 5 to 5 shows that both ends are inclusive, and the text "5" is
// refused for its kind alone, since 5 lies within 0 to 9.
TEST(IntIn, BoundsAndKinds) {
  const Settings map{{"n", S::number(5)}, {"t", S::text("5")}};
  EXPECT_EQ(int_in(map, "n", 5, 5).value(), std::optional<std::int64_t>(5));
  EXPECT_EQ(int_in(map, "missing", 0, 1).value(), std::optional<std::int64_t>());
  EXPECT_EQ(int_in(map, "n", 6, 9).error(), bad("n"));
  EXPECT_EQ(int_in(map, "t", 0, 9).error(), bad("t"));
}

}  // namespace
}  // namespace qor_album::rules
