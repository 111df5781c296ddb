// The explanation of a trip album: only trip rows with facts have one, the
// other parts of the same trip are listed, photo counts split by how each
// photo got in, kilometres rounded halves away from zero.

#include "qor/album/rows/why.hpp"

#include <gtest/gtest.h>

namespace qor_album::rows {
namespace why_test {
namespace {

using json = nlohmann::json;

qor_record::ids::Hash32 h(std::uint8_t n) {
  qor_record::ids::Hash32 x;
  x.bytes.fill(n);
  return x;
}

// Builds a trip row with facts filled in; trip, part and parts say which rows belong together, and
// a test overrides the rest as it needs.
AlbumRow trip(std::string id, std::uint64_t trip, std::uint64_t part, std::uint64_t parts,
              std::int64_t start) {
  AlbumRow r;
  r.id = std::move(id);
  // Uses r.id because the parameter was moved from on the line before.
  r.name = "Row " + r.id;
  r.kind = "trip";
  r.start_ms = start;
  AlbumFacts f;
  f.from = "2023-07-01";
  f.to = "2023-07-09";
  f.home_name = "Munich";
  // A trip in several parts gets another cut word than a whole one, so the whole trip below shows
  // "regions" in its JSON.
  f.cut = parts > 1 ? "places" : "regions";
  f.ended = "home_again";
  f.trip = trip;
  f.part = part;
  f.parts = parts;
  f.days = 9;
  r.facts = f;
  return r;
}

TEST(WhyJson, OnlyTripRowsWithFacts) {
  const qor_album::rules::TripSettings settings;
  AlbumRow hand;
  hand.kind = "hand";
  AlbumRow rule;
  rule.kind = "rule";
  // Still of kind "trip", so this row shows that the kind alone is not enough without facts.
  auto no_facts = trip("t", 0, 1, 1, 0);
  no_facts.facts.reset();
  for (const auto* r : {&hand, &rule, &no_facts})
    EXPECT_TRUE(why_json(*r, std::span<const AlbumRow>(), settings).is_null()) << r->kind;
}

TEST(WhyJson, AWholeTripHasNoOtherParts) {
  auto row = trip("a", 0, 1, 1, 100);
  row.photos = {{h(1), false}, {h(2), true}, {h(3), true}, {h(4), true}};
  // Photo 4 is flagged as estimated too but counts only by date. The flags mark three photos, so
  // the counts are 1 by date, 2 estimated and 1 with its own place, which add up to the total of
  // 4.
  row.by_date = {h(4)};
  row.facts->single = "one_place";
  row.facts->place_runs = {{"Paris", "2023-07 Paris", 5, 9, 2, 1}};
  // The second row belongs to trip 1, not trip 0, so it must not be listed as another part.
  const std::vector rows{row, trip("b", 1, 1, 1, 50)};
  qor_album::rules::TripSettings settings;
  // 2.5 must give 3, where rounding halves to even would give 2; 2.4 below must give 2.
  settings.rules.away_km = 2.5;
  settings.split.group_km = 2.4;
  const auto j = why_json(row, rows, settings);
  // An empty array, not null: the page gets a list even when there is nothing to list.
  EXPECT_EQ(j["other_parts"], json::array());
  EXPECT_EQ(j["home"], (json{{"away_km", 3}, {"name", "Munich"}}));
  EXPECT_EQ(j["place_km"], 2);
  EXPECT_EQ(j["photos"], (json{{"by_date", 1}, {"estimated", 2}, {"own_place", 1}, {"total", 4}}));
  EXPECT_EQ(j["single"], "one_place");
  EXPECT_EQ(j["settings"]["away_km"], 3);
  // The JSON object keeps its keys sorted, so the start of the text is fixed; 60 characters end
  // just inside the "ended" value.
  EXPECT_EQ(j.dump().substr(0, 60),
            R"({"count_days":2,"count_photos":10,"cut":"regions","ended":"h)");
  // The run above was given as 5, 9, 2, 1: from, to, photo count and group.
  EXPECT_EQ(j["place_runs"][0], (json{{"from_ms", 5},
                                      {"group", 1},
                                      {"name", "2023-07 Paris"},
                                      {"photo_count", 2},
                                      {"place", "Paris"},
                                      {"to_ms", 9}}));
  EXPECT_EQ(j["rule_id"], "rule-trips");
  EXPECT_EQ(j["trip"], (json{{"days", 9},
                             {"from", "2023-07-01"},
                             {"person_ids", json::array()},
                             {"to", "2023-07-09"}}));
}

TEST(WhyJson, OtherPartsByPartThenStart) {
  // Rows are given as parts 3, 1 and 2, so the expected b, c proves sorting; x has another trip
  // number and must stay out.
  const std::vector rows{trip("c", 4, 3, 3, 300), trip("a", 4, 1, 3, 100), trip("b", 4, 2, 3, 200),
                         trip("x", 5, 1, 1, 0)};
  // Explains row a, which must not list itself among the other parts.
  const auto j = why_json(rows[1], rows, {});
  EXPECT_EQ(j["other_parts"], (json{{{"id", "b"}, {"name", "Row b"}, {"part", 2}},
                                    {{"id", "c"}, {"name", "Row c"}, {"part", 3}}}));
  // No single reason was set in the facts, so the key is there but null.
  EXPECT_TRUE(j["single"].is_null());
  EXPECT_EQ(j["part"], 1);
  EXPECT_EQ(j["parts"], 3);
}

}  // namespace
}  // namespace why_test
}  // namespace qor_album::rows
