// The rules screen's routes through the engine's own album host, with a
// real library and a real family record: what each change appends, the
// version checks, the job every saved change starts, and the preview.
#include <gtest/gtest.h>

#include "engine_routes.hpp"
#include "qor/album/rule_json/rules.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_api::routes_albums {
namespace {

using namespace engine_test;

// Sends requests to the rule routes and checks both the reply and the entries that the family
// record gained from it. The tests read entry_count before a step and hand it to entries_since
// afterwards, so the count has to be taken again before a step whose entries are looked at alone.
// A version taken from the list or from a reply goes into the next PUT, which ties the steps of a
// test to their order. The helpers build request bodies and check the job of a 202 answer.
class RuleRoutes : public EngineRoutes {
 protected:
  // Relies on the trip rule standing first in the list. The status check is an EXPECT because
  // gtest's ASSERT macros return no value and cannot stand in a function that returns json.
  json trip_item(Served& api) {
    auto got = api.call("GET", "/api/v1/rules");
    EXPECT_EQ(got.status, 200) << got.body.dump();
    return got.body["items"][0];
  }

  // A 202 answer's job: one that makes the albums again.
  void expect_job(const Reply& r) {
    // ASSERT leaves only this helper: after a wrong status the calling test still goes on.
    ASSERT_EQ(r.status, 202) << r.body.dump();
    EXPECT_EQ(r.body["job"]["kind"], "rule_save");
    EXPECT_TRUE(jobs->get(r.body["job"]["id"].get<std::string>()));
  }

  // The unsigned version can only give a whole number of 0 or more, so bad versions have to be
  // written as raw text instead.
  static std::string put_trip(std::uint64_t version, json settings) {
    return json{{"settings", std::move(settings)}, {"version", version}}.dump();
  }

  // The capital in "Rome" matters: the creation test expects the place back as "rome".
  json conditions(std::string name) const {
    return {{"name", std::move(name)}, {"people", {family.person.text()}}, {"places", {"Rome"}}};
  }
};

// Gives nullopt when the key is absent as well as when its value is no unsigned number, so a
// comparison fails cleanly instead of reading through a null pointer.
std::optional<std::uint64_t> uint_at(const qor_record::entry::Entry& e, std::uint64_t key) {
  const auto* v = e.body().get_u(key);
  return v ? v->as_uint() : std::nullopt;
}

TEST_F(RuleRoutes, TheTripRuleIsSavedAgainstTheVersionThePageLoaded) {
  auto api = serve();
  json trip = trip_item(api);
  EXPECT_EQ(trip["id"], "rule-trips");
  EXPECT_EQ(trip["type"], "trip");
  EXPECT_EQ(trip["enabled"], true);
  EXPECT_EQ(trip["version"], 0);
  // Copied now because trip is assigned anew after the save, and the merged settings are compared
  // with these.
  const json before = trip["settings"];

  // The first save defines the rule, naming its kind and version.
  std::size_t count = entry_count(*engine);
  auto first = api.call("PUT", "/api/v1/rules/rule-trips", put_trip(0, {{"min_days", 3}}));
  expect_job(first);
  // The trip rule's answer carries no rule, so its new version has to be read from the list.
  EXPECT_FALSE(first.body.contains("rule"));
  auto defined = entries_since(count);
  ASSERT_EQ(defined.size(), 1u);
  EXPECT_EQ(defined[0].type(), qor_record::body::code::kRuleSet);
  trip = trip_item(api);
  EXPECT_EQ(trip["settings"]["min_days"], 3);
  json kept = before;
  kept["min_days"] = 3;
  EXPECT_EQ(trip["settings"], kept);  // the settings left out keep their values
  // Were the version still 0, the repeated request below would not be stale.
  ASSERT_NE(trip["version"], 0);

  // The same request again is stale; the new version goes through, as
  // settings only from now on.
  auto stale = api.call("PUT", "/api/v1/rules/rule-trips", put_trip(0, {{"min_days", 3}}));
  EXPECT_EQ(stale.status, 409) << stale.body.dump();
  EXPECT_EQ(stale.body["error"]["message"], "the rule changed meanwhile: load it again");
  count = entry_count(*engine);
  auto second = api.call("PUT", "/api/v1/rules/rule-trips",
                         put_trip(trip["version"].get<std::uint64_t>(), {{"name", "{place}"}}));
  expect_job(second);
  auto changed = entries_since(count);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].type(), qor_record::body::code::kRuleSettings);
  // The second save sent only the name, so min_days must still be the 3 of the first save.
  EXPECT_EQ(trip_item(api)["settings"]["min_days"], 3);

  // Versions that are not whole numbers of 0 or more, and bad settings.
  count = entry_count(*engine);
  // The raw string "12" keeps its quotes and arrives as text, and 12.0 is parsed as a
  // floating-point number although its value is whole. Both are refused just like -1 and null.
  for (const char* version : {R"("12")", "12.0", "-1", "null"}) {
    auto r = api.call("PUT", "/api/v1/rules/rule-trips",
                      std::string(R"({"settings":{},"version":)") + version + "}");
    expect_field(r, "version", "required");
  }
  // The current version is needed here: with an old one, a 409 could hide the answer about the
  // settings.
  const auto now = trip_item(api)["version"].get<std::uint64_t>();
  expect_field(api.call("PUT", "/api/v1/rules/rule-trips", json{{"version", now}}.dump()),
               "settings", "required");
  EXPECT_EQ(api.call("PUT", "/api/v1/rules/rule-trips", put_trip(now, {{"min_days", "x"}})).status,
            422);
  auto removed = api.call("DELETE", "/api/v1/rules/rule-trips");
  EXPECT_EQ(removed.status, 409);
  // A stale version is answered 409 too, so the message is what tells the two refusals apart.
  EXPECT_EQ(removed.body["error"]["message"], "the built-in trip rule cannot be removed");
  // Its id escaped is the same rule.
  EXPECT_EQ(api.call("DELETE", "/api/v1/rules/rule%2Dtrips").body, removed.body);
  // The count dates from before the loop, so it covers eight refused calls: four versions, two
  // bodies with missing or bad settings, and two deletions.
  EXPECT_EQ(entry_count(*engine), count);
}

TEST_F(RuleRoutes, ConditionRulesMadeChangedAndDeleted) {
  auto api = serve();
  const std::size_t start = entry_count(*engine);
  const std::string body = json{{"settings", conditions("Rome")}, {"type", "conditions"}}.dump();
  auto one = api.call("POST", "/api/v1/rules", body);
  expect_job(one);
  // The same body sent twice makes two rules with ids of their own.
  auto two = api.call("POST", "/api/v1/rules", body);
  expect_job(two);
  const std::string id = one.body["rule"]["id"];
  EXPECT_NE(id, two.body["rule"]["id"]);
  for (const auto& made : {one, two}) {
    const std::string made_id = made.body["rule"]["id"];
    ASSERT_TRUE(made_id.starts_with("rule-")) << made_id;
    // "rule-" is 5 characters; 16 bytes are 128 bits, which take 26 base32 characters of 5 bits
    // once the padding is dropped.
    EXPECT_EQ(made_id.size(), 5u + 26u);
    EXPECT_EQ(made.body["rule"]["enabled"], true);
    EXPECT_EQ(made.body["rule"]["settings"]["places"], json({"rome"}));  // kept in lower case
  }
  auto made = entries_since(start);
  ASSERT_EQ(made.size(), 2u);
  // Key 4 holds the rule's state: 1 for enabled, 2 for disabled and 3 for deleted.
  EXPECT_EQ(uint_at(made[0], 4), std::optional<std::uint64_t>(1));

  auto list = api.call("GET", "/api/v1/rules");
  // The built-in trip rule and the two just made.
  ASSERT_EQ(list.body["items"].size(), 3u) << list.body.dump();

  // A change takes the conditions whole: places left out are gone.
  const auto version = one.body["rule"]["version"].get<std::uint64_t>();
  const std::string change =
      json{{"settings", {{"months", {7}}, {"name", "July"}}}, {"version", version}}.dump();
  auto changed = api.call("PUT", "/api/v1/rules/" + id, change);
  expect_job(changed);
  EXPECT_EQ(changed.body["rule"]["settings"]["name"], "July");
  EXPECT_EQ(changed.body["rule"]["settings"]["places"], json::array());
  auto stale = api.call("PUT", "/api/v1/rules/" + id, change);
  EXPECT_EQ(stale.status, 409) << stale.body.dump();

  // Deleted: gone from the list at once, and unknown after.
  std::size_t count = entry_count(*engine);
  // No version is sent, so the deletion goes through although the rule has changed since it was
  // made.
  expect_job(api.call("DELETE", "/api/v1/rules/" + id));
  auto deleted = entries_since(count);
  ASSERT_EQ(deleted.size(), 1u);
  // Deleting appends one more entry with state 3; nothing is taken out of the record.
  EXPECT_EQ(uint_at(deleted[0], 4), std::optional<std::uint64_t>(3));
  EXPECT_EQ(api.call("GET", "/api/v1/rules").body["items"].size(), 2u);
  auto again = api.call("DELETE", "/api/v1/rules/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"]["message"], "no such rule");
  // The version in this body is stale as well, so 404 rather than 409 shows that the rule is
  // looked up before its version is compared.
  EXPECT_EQ(api.call("PUT", "/api/v1/rules/" + id, change).status, 404);

  // A disabled rule stays disabled through a change.
  const std::string off = "rule-" + std::string(26, 'a');
  // This local hides the fixture's family within the test body; conditions() still reads the
  // fixture's own.
  auto family = engine->node_family();
  std::vector<qor_record::body::Item> items;
  qor_album::rules::ConditionsSettings off_settings;
  off_settings.name = "Off";
  off_settings.months = {7};
  // Written straight to the record, past the routes. The values are the id, the kind, the kind's
  // version 1, the settings and the state 2, in the order of keys 0 to 4.
  items.push_back(qor_record::body::RuleSet{
      off, "conditions", 1, qor_album::rule_json::conditions_record_map(off_settings), 2}
                      .item());
  ASSERT_TRUE(family->record.append(*family->signer, std::move(items), *clock));
  json listed;
  const auto rules_now = api.call("GET", "/api/v1/rules");
  for (const auto& item : rules_now.body["items"])
    if (item["id"] == off) listed = item;
  // If no item had the id, listed would be null, and this stops the test before its version is
  // used.
  ASSERT_EQ(listed["enabled"], false) << listed.dump();
  count = entry_count(*engine);
  auto kept_off = api.call(
      "PUT", "/api/v1/rules/" + off,
      json{{"settings", {{"months", {8}}, {"name", "Still off"}}}, {"version", listed["version"]}}
          .dump());
  expect_job(kept_off);
  EXPECT_EQ(kept_off.body["rule"]["enabled"], false);
  // The request names no state, so the 2 must come from the stored rule. If nothing was appended,
  // at(0) throws and the test fails.
  EXPECT_EQ(uint_at(entries_since(count).at(0), 4), std::optional<std::uint64_t>(2));

  // Refused creations write nothing.
  count = entry_count(*engine);
  // In turn: a type that cannot be created, no type, no settings, and an empty name without
  // conditions.
  for (const json& bad :
       {json{{"settings", conditions("A")}, {"type", "trip"}}, json{{"settings", conditions("A")}},
        json{{"type", "conditions"}}, json{{"settings", {{"name", ""}}}, {"type", "conditions"}}}) {
    auto r = api.call("POST", "/api/v1/rules", bad.dump());
    EXPECT_EQ(r.status, 422) << bad.dump() << " " << r.body.dump();
  }
  expect_field(api.call("POST", "/api/v1/rules",
                        json{{"settings", conditions("A")}, {"type", "trip"}}.dump()),
               "type", "not_allowed_characters");
  EXPECT_EQ(entry_count(*engine), count);
}

TEST_F(RuleRoutes, PythonCbor2ReadsTheRuleEntriesAsWritten) {
  auto api = serve();
  const std::size_t before = entry_count(*engine);
  expect_job(api.call("PUT", "/api/v1/rules/rule-trips", put_trip(0, {{"min_days", 3}})));
  const auto version = trip_item(api)["version"].get<std::uint64_t>();
  // Needs the version read after the first save; with 0 again it would be refused and the entry of
  // type 17 would be absent.
  expect_job(api.call("PUT", "/api/v1/rules/rule-trips", put_trip(version, {{"min_days", 4}})));
  auto made = api.call("POST", "/api/v1/rules",
                       json{{"settings", conditions("Rome")}, {"type", "conditions"}}.dump());
  expect_job(made);
  const std::string id = made.body["rule"]["id"];
  expect_job(api.call("DELETE", "/api/v1/rules/" + id));
  const auto added = entries_since(before);
  ASSERT_EQ(added.size(), 4u);
  std::string script(kLoadEntries);
  // The JSON form of the id is quoted, so it also serves as a Python string literal.
  script += "rule = " + json(id).dump() + "\n";
  // Type 16 sets a whole rule and 17 only its settings, so the two saves, the creation and the
  // deletion give 16, 17, 16, 16. The deletion repeats the settings of the creation. Six "=" fill
  // the 26 characters up to 32, the padded length that b32decode needs for 16 bytes.
  script += R"(
import base64
assert [e[6] for e in entries] == [16, 17, 16, 16], [e[6] for e in entries]
defined, settings, made, deleted = (e[7] for e in entries)
assert set(defined) == {0, 1, 2, 3, 4}, defined
assert (defined[0], defined[1], defined[2], defined[4]) == ('rule-trips', 'trip', 2, 1), defined
assert set(settings) == {0, 3} and settings[0] == 'rule-trips', settings
assert defined[3]['min_days'] == 3 and settings[3]['min_days'] == 4, (defined[3], settings[3])
assert (made[0], made[1], made[2], made[4]) == (rule, 'conditions', 1, 1), made
assert (deleted[0], deleted[4]) == (rule, 3) and deleted[3] == made[3], deleted
tail = rule[len('rule-'):]
assert len(base64.b32decode(tail.upper() + '======')) == 16, tail
)";
  check_with_cbor2(added, script);
}

TEST_F(RuleRoutes, APreviewComparesTheProposedAlbumsWithTodays) {
  auto api = serve();
  auto made = api.call("POST", "/api/v1/albums", create_body("Walk", {1, 2}), key_header("w"));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string hand = made.body["id"];
  // Taken after the album is made, so that only entries added by previews would show.
  const std::size_t count = entry_count(*engine);

  auto same = api.call("POST", "/api/v1/rules/rule-trips/preview", R"({"settings":{}})");
  ASSERT_EQ(same.status, 200) << same.body.dump();
  EXPECT_EQ(same.body["trips"], same.body["trips_now"]);
  EXPECT_EQ(same.body["new_albums"], json::array());
  EXPECT_EQ(same.body["removed_albums"], json::array());
  // The hand-made album is among the unchanged ones, so the trips figure counts it too.
  ASSERT_EQ(same.body["unchanged"].size(), same.body["trips"].get<std::size_t>());
  EXPECT_FALSE(same.body.contains("album"));
  bool listed = false;
  for (const auto& a : same.body["unchanged"]) {
    if (a["id"] != hand) continue;
    listed = true;
    EXPECT_EQ(a["photo_count"], 2);
  }
  // Without this flag the loop would pass silently if the album were not listed.
  EXPECT_TRUE(listed);

  // What the hand-made album becomes: itself.
  auto asked = api.call("POST", "/api/v1/rules/rule-trips/preview",
                        json{{"album_id", hand}, {"settings", {{"min_days", 2}}}}.dump());
  ASSERT_EQ(asked.status, 200) << asked.body.dump();
  EXPECT_EQ(asked.body["album"]["id"], hand);
  EXPECT_EQ(asked.body["album"]["becomes"],
            json::array({{{"id", hand}, {"name", "Walk"}, {"photo_count", 2}}}));
  auto unknown = api.call("POST", "/api/v1/rules/rule-trips/preview",
                          json{{"album_id", "alb:hand:none"}, {"settings", json::object()}}.dump());
  // An id that matches no album leaves "album" out of the reply.
  EXPECT_FALSE(unknown.body.contains("album"));

  expect_field(api.call("POST", "/api/v1/rules/rule-trips/preview", "{}"), "settings", "required");
  auto other = api.call("POST", "/api/v1/rules/rule-x/preview", R"({"settings":{}})");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body["error"]["message"], "no such rule");
  EXPECT_EQ(entry_count(*engine), count);
}

}  // namespace
}  // namespace qor_api::routes_albums
