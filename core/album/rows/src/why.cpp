/*
 * Gathers a trip album's stored facts, the other albums of its trip and the trip settings into one
 * JSON object. Most values are copied as they are; worked out here are the order of the other
 * parts and the division of the photos by how they got in.
 */
#include "qor/album/rows/why.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "qor/album/rule_json/rules.hpp"

namespace qor_album::rows {

nlohmann::json why_json(const AlbumRow& row, std::span<const AlbumRow> rows,
                        const qor_album::rules::TripSettings& settings) {
  using json = nlohmann::json;
  if (row.kind != "trip" || !row.facts) return nullptr;
  const auto& f = *row.facts;

  std::vector<const AlbumRow*> others;
  for (const auto& r : rows) {
    // The row itself is left out by id and not by address, so it may be a copy from outside
    // `rows`. Facts are tested before the trip number is read from them.
    if (r.id != row.id && r.facts && r.facts->trip == f.trip) others.push_back(&r);
  }
  std::stable_sort(others.begin(), others.end(), [](const AlbumRow* a, const AlbumRow* b) {
    // By part number, then start time; the stable sort leaves full ties in the order of `rows`.
    return std::tuple(a->facts->part, a->start_ms) < std::tuple(b->facts->part, b->start_ms);
  });
  // Made an array from the start, so that a trip without other parts gives [] and not null.
  json other_parts = json::array();
  for (const auto* r : others)
    other_parts.push_back({{"id", r->id}, {"name", r->name}, {"part", r->facts->part}});

  json runs = json::array();
  for (const auto& p : f.place_runs) {
    runs.push_back({{"from_ms", p.from_ms},
                    {"group", p.group},
                    {"name", p.name},
                    {"photo_count", p.photo_count},
                    {"place", p.place},
                    {"to_ms", p.to_ms}});
  }
  std::vector<std::string> persons;
  for (const auto& p : f.person_ids) persons.push_back(p.text());

  const auto total = row.photos.size();
  const auto flagged = static_cast<std::size_t>(
      std::count_if(row.photos.begin(), row.photos.end(), [](const auto& e) { return e.second; }));
  const auto by_date = row.by_date.size();
  // Photos placed by date are counted as part of the flagged ones and taken out of them: of 10
  // photos with 4 flagged and 3 by date, 1 is estimated and 6 have their own place. The counts are
  // unsigned, so both subtractions are guarded and give 0 where they would wrap.
  const auto estimated = flagged > by_date ? flagged - by_date : 0;
  const auto own_place = total >= estimated + by_date ? total - estimated - by_date : 0;

  // The two distances below are read from this same JSON, so they equal the ones listed under
  // "settings".
  const auto settings_json = qor_album::rule_json::to_json(settings);
  return json{
      {"count_days", 2},
      {"count_photos", 10},
      {"cut", f.cut},
      {"ended", f.ended},
      {"hand_edited", row.hand_edited},
      {"home", {{"away_km", settings_json["away_km"]}, {"name", f.home_name}}},
      {"join_gap_days", settings.rules.join_gap_days},
      {"long_trip_days", settings.split.long_days},
      {"other_parts", std::move(other_parts)},
      {"part", f.part},
      {"parts", f.parts},
      {"photos",
       {{"by_date", by_date},
        {"estimated", estimated},
        {"own_place", own_place},
        {"total", total}}},
      {"place_km", settings_json["place_km"]},
      {"place_runs", std::move(runs)},
      {"rule_id", qor_album::rule_json::kTripRuleId},
      {"settings", settings_json},
      {"single", f.single ? json(*f.single) : json(nullptr)},
      {"trip", {{"days", f.days}, {"from", f.from}, {"person_ids", persons}, {"to", f.to}}},
  };
}

}  // namespace qor_album::rows
