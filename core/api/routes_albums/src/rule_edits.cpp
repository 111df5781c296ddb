/*
 * Turns requests about album rules into entries appended to the family record, and works out what
 * proposed trip settings would do to the albums. A change first asks editable for the family, then
 * looks up the current rule, compares versions where the request must carry one, and parses the
 * settings, so a refusal comes before anything is appended. append_rule is the single way into the
 * record. Creating or changing a condition rule then reads the rule back through advanced_rules
 * for the answer. The preview takes another path: it runs the album maker on the proposed settings
 * and compares the result with the current list, by id first and then by shared photos.
 */
#include "rule_edits.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "edit_checks.hpp"
#include "qor/album/trip_match/preview_match.hpp"
#include "qor/api/fields/fields.hpp"
#include "qor/api/secrets/ids.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/albums/album_list.hpp"

namespace qor_api::routes_albums::edits {
namespace {

using nlohmann::json;
using qor_record::ids::Hash32;

// The state written with a rule's entry. Deleting a rule appends an entry with state 3; it does
// not take earlier entries out.
constexpr std::uint64_t kEnabled = 1, kDisabled = 2, kDeleted = 3;

ApiError no_rule() { return ApiError::not_found("no such rule"); }
ApiError changed_meanwhile() {
  return ApiError::conflict("the rule changed meanwhile: load it again");
}

// A whole JSON number of 0 or more: 12.0 and "12" are not.
std::expected<std::uint64_t, ApiError> version_of(const json& body) {
  auto v = body.is_object() ? body.find("version") : body.end();
  // The JSON parser stores 7 as unsigned but -1 as signed, so a negative version gets the same
  // "required" error as a missing one.
  if (v != body.end() && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::unexpected(qor_api::fields::bad_field("version", "required"));
}

// The result refers into body, or to the static null when there is nothing to find, so body must
// outlive it. A body that is not an object, a missing "settings" and an explicit null all look the
// same to the callers, which answer "required".
const json& settings_of(const json& body) {
  static const json kNull;
  auto s = body.is_object() ? body.find("settings") : body.end();
  return s == body.end() ? kNull : *s;
}

std::expected<qor_album::rules::TripSettings, ApiError> proposed(
    qor_state::EngineState& engine, const json& body, const qor_album::rule_json::TripRule& now) {
  const json& settings = settings_of(body);
  if (settings.is_null())
    return std::unexpected(qor_api::fields::bad_field("settings", "required"));
  const auto people = engine.album_list().person_ids();
  return qor_album::rule_json::from_request(settings, now.settings, people);
}

std::expected<qor_album::rules::ConditionsSettings, ApiError> conditions(
    qor_state::EngineState& engine, const json& body) {
  const json& settings = settings_of(body);
  if (settings.is_null())
    return std::unexpected(qor_api::fields::bad_field("settings", "required"));
  const auto people = engine.album_list().person_ids();
  return qor_album::rule_json::conditions_from_request(settings, people);
}

std::expected<void, ApiError> append_rule(const qor_state::EngineState& engine,
                                          const qor_state::camera::NodeFamily& family,
                                          qor_record::body::Item item) {
  std::vector<qor_record::body::Item> items;
  // Filled with push_back because building the vector from a braced list would copy the item. What
  // append_checked returns on success is dropped; only its error goes on.
  items.push_back(std::move(item));
  auto done = append_checked(engine, family, std::move(items));
  if (!done) return std::unexpected(done.error());
  return {};
}

qor_record::body::Item conditions_entry(std::string id,
                                        const qor_album::rules::ConditionsSettings& settings,
                                        std::uint64_t state) {
  return qor_record::body::RuleSet{std::move(id), "conditions", 1,
                                   qor_album::rule_json::conditions_record_map(settings), state}
      .item();
}

// Used after an append, so the answer shows the rule as the record now gives it and not as the
// request worded it. Not finding the rule at that point is an internal error, with the caller's
// text as its message.
std::expected<json, ApiError> rule_json(const qor_state::EngineState& engine, std::string_view id,
                                        std::string_view missing) {
  for (const auto& r : advanced_rules(engine))
    if (r.id == id) return qor_album::rule_json::advanced_json(r);
  return std::unexpected(ApiError::internal(std::string(missing)));
}

std::optional<qor_album::rule_json::AdvancedRule> listed(const qor_state::EngineState& engine,
                                                         std::string_view id) {
  // The loop keeps the returned vector alive until it ends, so the matching rule can be moved out
  // of it.
  for (auto& r : advanced_rules(engine))
    if (r.id == id) return std::move(r);
  return std::nullopt;
}

std::vector<Hash32> photos_of(const qor_state::AlbumRow& row) {
  std::vector<Hash32> out;
  out.reserve(row.photos.size());
  for (const auto& [hash, estimated] : row.photos) out.push_back(hash);
  return out;
}

json person_texts(const qor_state::AlbumRow& row) {
  // Started as an array so that an album without persons gives [] and not null.
  json out = json::array();
  for (const auto& p : row.person_ids) out.push_back(p.text());
  return out;
}

json kept_json(const qor_state::AlbumRow& row) {
  return {{"cover", row.cover.text()},
          {"hand_edited", row.hand_edited},
          {"id", row.id},
          {"name", row.name},
          {"photo_count", row.photos.size()}};
}

json new_json(const qor_state::AlbumRow& row) {
  return {{"cover", row.cover.text()},
          {"end_date", row.end_date},
          {"name", row.name},
          {"person_ids", person_texts(row)},
          {"photo_count", row.photos.size()},
          {"start_date", row.start_date}};
}

// What the proposed rows make of one current album: those holding a good
// part of its photos, by start time and then id.
json becomes_json(const qor_state::AlbumRow& album, std::span<const qor_state::AlbumRow> rows) {
  // A set, so each photo of the album counts once in the one-fifth test below.
  std::unordered_set<Hash32> photos;
  for (const auto& [hash, estimated] : album.photos) photos.insert(hash);
  std::vector<const qor_state::AlbumRow*> taken;
  for (const auto& row : rows) {
    std::uint64_t shared = 0;
    for (const auto& [hash, estimated] : row.photos) shared += photos.contains(hash) ? 1 : 0;
    // A row is taken when at least half of its own photos, or a fifth of the album's, are shared.
    // With an album of 100 photos, a row of 30 sharing 15 passes the first test (30 >= 30), a row
    // of 200 sharing 20 passes the second (100 >= 100), and a row of 30 sharing 12 passes neither
    // (24 < 30, 60 < 100). Multiplying avoids rounding. Without shared >= 1 an empty row would
    // pass, since 0 >= 0.
    if (shared >= 1 && (2 * shared >= row.photos.size() || 5 * shared >= photos.size()))
      taken.push_back(&row);
  }
  std::sort(taken.begin(), taken.end(), [](const auto* a, const auto* b) {
    return a->start_ms != b->start_ms ? a->start_ms < b->start_ms : a->id < b->id;
  });
  json becomes = json::array();
  for (const auto* row : taken)
    becomes.push_back({{"id", row->id}, {"name", row->name}, {"photo_count", row->photos.size()}});
  return {{"becomes", std::move(becomes)},
          {"id", album.id},
          {"name", album.name},
          {"photo_count", album.photos.size()}};
}

}  // namespace

std::vector<qor_album::rule_json::AdvancedRule> advanced_rules(
    const qor_state::EngineState& engine) {
  auto family = engine.node_family();
  if (!family) return {};
  return family->record.read([](const qor_record::record::FamilyRecord& record) {
    return qor_album::rule_json::read_advanced(record.state());
  });
}

json rules_json(const qor_state::EngineState& engine) {
  const qor_album::rule_json::TripRule trip = engine.album_list().trip_rule();
  json items = json::array();
  // The trip rule is listed even when it has never been saved, and it is reported as enabled
  // whatever the record holds.
  items.push_back({{"enabled", true},
                   {"id", qor_album::rule_json::kTripRuleId},
                   {"settings", qor_album::rule_json::to_json(trip.settings)},
                   {"type", "trip"},
                   {"version", trip.version}});
  for (const auto& r : advanced_rules(engine))
    items.push_back(qor_album::rule_json::advanced_json(r));
  return {{"items", std::move(items)}};
}

std::expected<void, ApiError> save_trip_rule(qor_state::EngineState& engine, const json& body) {
  auto family = editable(engine);
  if (!family) return std::unexpected(family.error());
  const qor_album::rule_json::TripRule now = engine.album_list().trip_rule();
  auto version = version_of(body);
  if (!version) return std::unexpected(version.error());
  // Checked before the settings are parsed: a page that loaded version 4 when the rule is now at 5
  // hears the conflict, not a complaint about settings it would have to reload anyway.
  if (*version != now.version) return std::unexpected(changed_meanwhile());
  auto settings = proposed(engine, body, now);
  if (!settings) return std::unexpected(settings.error());
  const std::string id(qor_album::rule_json::kTripRuleId);
  // Only one arm of the choice below runs, so map is moved once. The first save writes the full
  // definition with its type and enabled state; later saves write an entry holding just the id and
  // the settings.
  auto map = qor_album::rule_json::record_map(*settings);
  // A rule defined once takes only new settings from then on.
  auto item = now.exists
                  ? qor_record::body::RuleSettings{id, std::move(map)}.item()
                  : qor_record::body::RuleSet{id, "trip", 2, std::move(map), kEnabled}.item();
  return append_rule(engine, *family, std::move(item));
}

std::expected<json, ApiError> create_rule(qor_state::EngineState& engine,
                                          const secrets::RandomSource& random, const json& body) {
  auto family = editable(engine);
  if (!family) return std::unexpected(family.error());
  auto type = body.is_object() ? body.find("type") : body.end();
  // Compared as JSON values, so a type that is a number or null is refused like a wrong word
  // instead of throwing.
  if (type == body.end() || *type != json("conditions"))
    return std::unexpected(qor_api::fields::bad_field("type", "not_allowed_characters"));
  auto settings = conditions(engine, body);
  if (!settings) return std::unexpected(settings.error());
  // Made only after the settings have passed, so a refused request uses no random bytes.
  auto id = secrets::ids::random_rule_id(random);
  if (!id) {
    std::string message = "no new rule id could be made: the system's random source failed";
    // An errno of 0 means there is no system reason to name, and the message then ends without the
    // brackets.
    if (id.error().errno_value != 0)
      message +=
          " (" + std::error_code(id.error().errno_value, std::generic_category()).message() + ")";
    return std::unexpected(ApiError::internal(message));
  }
  if (auto done = append_rule(engine, *family, conditions_entry(*id, *settings, kEnabled)); !done)
    return std::unexpected(done.error());
  return rule_json(engine, *id, "the new rule is not in the record");
}

std::expected<json, ApiError> change_rule(qor_state::EngineState& engine, std::string_view id,
                                          const json& body) {
  auto family = editable(engine);
  if (!family) return std::unexpected(family.error());
  auto rule = listed(engine, id);
  if (!rule) return std::unexpected(no_rule());
  auto version = version_of(body);
  if (!version) return std::unexpected(version.error());
  if (*version != rule->version) return std::unexpected(changed_meanwhile());
  auto settings = conditions(engine, body);
  if (!settings) return std::unexpected(settings.error());
  // The entry restates the whole rule, its state included. Writing kEnabled here regardless would
  // switch a disabled rule back on when its conditions are edited.
  auto entry = conditions_entry(rule->id, *settings, rule->enabled ? kEnabled : kDisabled);
  if (auto done = append_rule(engine, *family, std::move(entry)); !done)
    return std::unexpected(done.error());
  return rule_json(engine, id, "the changed rule is not in the record");
}

std::expected<void, ApiError> delete_rule(qor_state::EngineState& engine, std::string_view id) {
  auto family = editable(engine);
  if (!family) return std::unexpected(family.error());
  auto rule = listed(engine, id);
  if (!rule) return std::unexpected(no_rule());
  // The deleting entry carries the settings the rule had. No version is asked for, so the rule is
  // deleted whichever version the page was showing.
  return append_rule(engine, *family, conditions_entry(rule->id, rule->settings, kDeleted));
}

std::expected<json, ApiError> preview_rule(qor_state::EngineState& engine, const json& body) {
  auto& list = engine.album_list();
  const qor_album::rule_json::TripRule now = list.trip_rule();
  auto settings = proposed(engine, body, now);
  if (!settings) return std::unexpected(settings.error());
  auto current = engine.albums_of(false);
  if (!current) return std::unexpected(current.error());
  auto input = list.album_input();
  if (!input) return std::unexpected(input.error());
  auto library = engine.library();
  if (!library) return std::unexpected(library.error());
  auto ready = list.ready_previews_list(*library);
  if (!ready) return std::unexpected(ready.error());
  // The proposed settings go only into this run; nothing is appended, and the rows it gives are
  // used just for the comparison below.
  auto built = list.run_albums(input->rows, input->hand, *settings, (*ready)->hashes);
  if (!built) return std::unexpected(built.error());

  const auto& was = (*current)->rows;
  const auto& will = built->rows;
  std::unordered_set<std::string> was_ids, will_ids;
  for (const auto& r : was) was_ids.insert(r.id);
  for (const auto& r : will) will_ids.insert(r.id);
  // Indexes into was and will of the rows whose id the other list lacks. A row with its id in both
  // lists needs no matching by photos.
  std::vector<std::size_t> going, coming;
  for (std::size_t i = 0; i < was.size(); ++i)
    if (!will_ids.contains(was[i].id)) going.push_back(i);
  for (std::size_t j = 0; j < will.size(); ++j)
    if (!was_ids.contains(will[j].id)) coming.push_back(j);
  std::vector<std::vector<Hash32>> going_photos, coming_photos;
  for (auto i : going) going_photos.push_back(photos_of(was[i]));
  for (auto j : coming) coming_photos.push_back(photos_of(will[j]));
  std::unordered_set<std::size_t> matched_was, matched_will;
  // same_trips speaks in positions within the two photo lists, which run parallel to going and
  // coming. With was A, B, C and will A, X, Y, both index lists are 1, 2; a pair (0, 1) then means
  // B became Y, so Y counts as unchanged, X as new and C as removed.
  for (const auto& [g, c] : qor_album::trip_match::same_trips(going_photos, coming_photos)) {
    matched_was.insert(going[g]);
    matched_will.insert(coming[c]);
  }

  json added = json::array(), removed = json::array(), unchanged = json::array();
  // Each proposed row lands in exactly one of the two lists. A row matched by photos is shown with
  // its proposed id, name and count, not those of the album it came from.
  for (std::size_t j = 0; j < will.size(); ++j) {
    if (was_ids.contains(will[j].id) || matched_will.contains(j)) {
      unchanged.push_back(kept_json(will[j]));
    } else {
      added.push_back(new_json(will[j]));
    }
  }
  for (auto i : going)
    if (!matched_was.contains(i)) removed.push_back(kept_json(was[i]));
  json out = {{"new_albums", std::move(added)},
              {"removed_albums", std::move(removed)},
              {"trips", will.size()},
              {"trips_now", was.size()},
              {"unchanged", std::move(unchanged)}};
  // An album_id that is missing, not a string or not in the current list only leaves "album" out
  // of the answer; the preview itself still succeeds.
  if (auto id = body.is_object() ? body.find("album_id") : body.end();
      id != body.end() && id->is_string())
    if (const auto* album = (*current)->find(id->get_ref<const std::string&>()))
      out["album"] = becomes_json(*album, will);
  return out;
}

}  // namespace qor_api::routes_albums::edits
