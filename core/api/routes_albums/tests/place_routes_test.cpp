// Places and trip marks given from the no-place screen, through the
// engine's own album host with a real library and a real family record:
// what each request appends, once per key, and what it refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_routes.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_api::routes_albums {
namespace {

using namespace engine_test;
using qor_record::body::HandPlace;
using qor_record::body::TripTarget;

// Hashes of consecutive numbers: 1000 and 3 give those of 1000, 1001 and 1002.
json hashes_json(std::uint32_t first, std::uint32_t count) {
  json out = json::array();
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(hash_of(first + i).text());
  return out;
}

// Adds views of the record's computed state to the shared fixture. Tests compare the entries a
// request appended with the places and marks that follow from them.
class PlaceRoutes : public EngineRoutes {
 protected:
  // Returns a copy, so each call shows the state at that moment and an earlier result does not
  // change with later requests.
  std::vector<qor_record::state::HandSetPlace> hand_places() const {
    return engine->node_family()->record.read(
        [](const qor_record::record::FamilyRecord& r) { return r.state().hand_places(); });
  }

  std::vector<qor_record::state::TripMark> trip_marks() const {
    return engine->node_family()->record.read(
        [](const qor_record::record::FamilyRecord& r) { return r.state().trip_marks(); });
  }

  // Marks as another device of the family would have written them.
  void mark(std::vector<qor_record::body::OnThisTrip> marks) {
    // Written straight to the record, past the routes and their checks, and in one append. The
    // local hides the fixture's member of the same name.
    auto family = engine->node_family();
    std::vector<qor_record::body::Item> items;
    for (const auto& m : marks) items.push_back(m.item());
    ASSERT_TRUE(family->record.append(*family->signer, std::move(items), *clock));
  }

  // Adds the photos of a stay at home with a trip in the middle, numbered from n, and returns the
  // next free number.
  std::uint32_t paris_trip(std::int64_t base, std::uint32_t n);

  // Uses photos 1 and 2 from SetUp, so the album spans one hour. A missing id comes back as empty
  // text, which the callers check. The key is fixed, so this is meant for one call in a test.
  std::string hand_album(Served& api) {
    auto made = api.call("POST", "/api/v1/albums", create_body("Walk", {1, 2}), key_header("mk"));
    EXPECT_EQ(made.status, 200) << made.body.dump();
    return made.body.value("id", "");
  }
};

// The hashes are the array under key 0 of the body. A body without one counts as 0 photos.
std::size_t photos_in(const qor_record::entry::Entry& e) {
  const auto* hashes = e.body().get_u(0);
  return hashes && hashes->as_array() ? hashes->as_array()->size() : 0;
}

// The photos used here, from 1000 and 5000 on, are not in the library, which holds 0 to 4; a place
// is accepted for them all the same.
TEST_F(PlaceRoutes, PlacesGivenByHandOncePerKey) {
  auto api = serve();
  const std::string album = hand_album(api);
  ASSERT_FALSE(album.empty());

  // 2,500 photos, one of them twice: three entries in one append, and every
  // request entry counted.
  json many = hashes_json(1000, 2499);
  // 2,499 different photos and the first one again make the 2,500 that the answer counts.
  many.push_back(hash_of(1000).text());
  const std::string body = json{{"album_id", album}, {"hashes", many}}.dump();
  // Taken after the album was made, so its own entries are not among the added ones.
  const std::size_t before = entry_count(*engine);
  auto given = api.call("POST", "/api/v1/no-place/assign", body, key_header("k1"));
  ASSERT_EQ(given.status, 200) << given.body.dump();
  EXPECT_EQ(given.body, (json{{"assigned", 2500}}));
  auto added = entries_since(before);
  ASSERT_EQ(added.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& e : added) {
    EXPECT_EQ(e.type(), qor_record::body::code::kLocationEstimate);
    sizes.push_back(photos_in(e));
  }
  // Cut at 1,000 photos an entry. The sizes add up to 2,500, so the repeated photo is written too
  // and not dropped.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  auto places = hand_places();
  ASSERT_FALSE(places.empty());
  for (const auto& p : places) EXPECT_EQ(p.place, (HandPlace{HandPlace::Album{album}}));

  // The same request again is answered from memory; another body under the
  // key is refused; neither writes.
  auto again = api.call("POST", "/api/v1/no-place/assign", body, key_header("k1"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, given.body);
  // The key is bound to the request's content: the same key with another body is a conflict and is
  // neither run nor answered with the old reply.
  auto other =
      api.call("POST", "/api/v1/no-place/assign",
               json{{"clear", true}, {"hashes", hashes_json(1000, 1)}}.dump(), key_header("k1"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"]["message"], "this Idempotency-Key was used for another request");
  EXPECT_EQ(entry_count(*engine), before + 3);

  // A point: an album id that is no text is passed over for it, and the
  // degrees are kept as whole ten-millionths, halves away from zero.
  struct Point {
    json place;
    std::int64_t lat, lng;
  };
  // 48.1371234 degrees become 481371234. The second point sits on the limits, which are allowed.
  // The third comes to -1.5 and 2.5, which give -2 and 3; rounding halves to even would give 2 for
  // the latter.
  const Point points[] = {
      {{{"lat", 48.1371234}, {"lng", -11.5755}}, 481371234, -115755000},
      {{{"lat", 90}, {"lng", -180}}, 900000000, -1800000000},
      {{{"lat", -0.00000015}, {"lng", 0.00000025}}, -2, 3},
  };
  int n = 0;
  for (const auto& p : points) {
    // A new photo for each point, so the place found below can only come from this request.
    const Hash32 photo = hash_of(5000 + n);
    auto r = api.call("POST", "/api/v1/no-place/assign",
                      json{{"album_id", 5}, {"hashes", {photo.text()}}, {"place", p.place}}.dump(),
                      key_header("p" + std::to_string(n++)));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    auto now = hand_places();
    auto it = std::find_if(now.begin(), now.end(), [&](const auto& h) { return h.photo == photo; });
    ASSERT_NE(it, now.end());
    EXPECT_EQ(it->place, (HandPlace{HandPlace::Point{p.lat, p.lng}})) << p.place.dump();
  }

  // Taking the place back writes the clear choice.
  const std::size_t before_clear = entry_count(*engine);
  auto cleared =
      api.call("POST", "/api/v1/no-place/assign",
               json{{"clear", true}, {"hashes", hashes_json(1000, 1)}}.dump(), key_header("c"));
  ASSERT_EQ(cleared.status, 200) << cleared.body.dump();
  auto last = entries_since(before_clear);
  ASSERT_EQ(last.size(), 1u);
  // Key 1 of the body holds the kind of choice, and 3 is the one for clear. It is an entry of its
  // own: the earlier places stay in the record.
  EXPECT_EQ(last[0].body().get_u(1)->as_uint(), std::optional<std::uint64_t>(3));
}

TEST_F(PlaceRoutes, RefusedPlacesWriteNothing) {
  auto api = serve();
  const json one = hashes_json(1, 1);
  struct Case {
    json body;
    int status;
    std::string field, problem;
  };
  // A clear that is false counts as no choice at all, so the request is asked for an album. A
  // place of the wrong shape is "required", while numbers past the limits are "out_of_range":
  // 90.0000001 is one ten-millionth too far north. An unknown album is not a field error but a
  // 404.
  const Case cases[] = {
      {{{"hashes", one}, {"clear", false}}, 422, "album_id", "required"},
      {{{"hashes", one}}, 422, "album_id", "required"},
      {{{"hashes", one}, {"place", "48,11"}}, 422, "place", "required"},
      {{{"hashes", one}, {"place", {{"lat", "1"}, {"lng", 2}}}}, 422, "place", "required"},
      {{{"hashes", one}, {"place", {{"lat", 1}}}}, 422, "place", "required"},
      {{{"hashes", one}, {"place", {{"lat", 90.0000001}, {"lng", 0}}}},
       422,
       "place",
       "out_of_range"},
      {{{"hashes", one}, {"place", {{"lat", 0}, {"lng", -1e308}}}}, 422, "place", "out_of_range"},
      {{{"hashes", hashes_json(1, 10'001)}, {"clear", true}}, 422, "hashes", "out_of_range"},
      {{{"hashes", {"x"}}, {"clear", true}}, 422, "hashes", "not_allowed_characters"},
      {{{"clear", true}}, 422, "hashes", "required"},
      {{{"hashes", one}, {"album_id", "alb:hand:nope"}}, 404, "", ""},
  };
  const std::size_t before = entry_count(*engine);
  int n = 0;
  for (const auto& c : cases) {
    // A new key for each case, so no answer can come from the memory of an earlier one.
    auto r = api.call("POST", "/api/v1/no-place/assign", c.body.dump(),
                      key_header("r" + std::to_string(n++)));
    if (c.status == 422) {
      expect_field(r, c.field, c.problem);
    } else {
      EXPECT_EQ(r.status, c.status) << r.body.dump();
      EXPECT_EQ(r.body["error"]["message"], "no such album");
    }
  }
  // The body is valid here, so the missing key alone is the reason, and the header is reported
  // like a field.
  expect_field(
      api.call("POST", "/api/v1/no-place/assign", json{{"hashes", one}, {"clear", true}}.dump()),
      "Idempotency-Key", "required");
  EXPECT_EQ(entry_count(*engine), before);
}

TEST_F(PlaceRoutes, AnAnswerOverridesThePersonsOverlappingOppositeMarks) {
  auto api = serve();
  const std::string album = hand_album(api);
  ASSERT_FALSE(album.empty());
  // The answer is written for the album's time span, not its id, so the marks below are laid out
  // around the span of the computed row.
  auto set = engine->albums_of(false);
  ASSERT_TRUE(set);
  const AlbumRow* row = (*set)->find(album);
  ASSERT_NE(row, nullptr);
  const auto start = static_cast<std::uint64_t>(row->start_ms);
  const auto end = static_cast<std::uint64_t>(row->end_ms);
  auto range = [](std::uint64_t a, std::uint64_t b) { return TripTarget{TripTarget::Range{a, b}}; };
  qor_record::ids::PersonId other;
  other.bytes.fill(0x5a);
  // Lies wholly within the span, one millisecond in from both ends.
  const TripTarget inside = range(start + 1, end - 1);
  // Shares just its last millisecond with the span, which is enough to overlap: both ends of a
  // range belong to it.
  const TripTarget reaching = range(start - 10 * kDay, start);
  // Of these seven marks only the first two are to be turned. The others miss the span by a
  // millisecond, already say no, name the album and not a time, or belong to another person.
  mark({{family.person, inside, true},
        {family.person, reaching, true},
        {family.person, range(start - kDay, start - 1), true},  // ends 1 ms before
        {family.person, range(end + 1, end + kDay), true},      // starts 1 ms after
        {family.person, range(start, end), false},              // the same answer
        {family.person, TripTarget{TripTarget::Album{album}}, true},
        {other, range(start, end), true}});

  const std::size_t before = entry_count(*engine);
  const std::string body =
      json{{"album_id", album}, {"person_id", family.person.text()}, {"value", false}}.dump();
  auto answered = api.call("POST", "/api/v1/on-this-trip", body, key_header("t1"));
  ASSERT_EQ(answered.status, 200) << answered.body.dump();
  ASSERT_TRUE(answered.body["placed"].is_number_unsigned()) << answered.body.dump();
  auto added = entries_since(before);
  // One entry for the album's whole span and one for each of the two overlapping marks.
  ASSERT_EQ(added.size(), 3u);
  auto marks = trip_marks();
  ASSERT_GE(marks.size(), 3u);
  // The turned marks keep their own ranges: the one that began ten days earlier is now false over
  // its full length, not only where it met the span.
  const std::vector<qor_record::state::TripMark> expected = {
      {family.person, range(start, end), false},
      {family.person, inside, false},
      {family.person, reaching, false}};
  for (const auto& m : expected) EXPECT_NE(std::find(marks.begin(), marks.end(), m), marks.end());
  for (const auto& e : added) EXPECT_EQ(e.type(), qor_record::body::code::kOnThisTrip);

  // Once per key; without a key every request runs.
  auto again = api.call("POST", "/api/v1/on-this-trip", body, key_header("t1"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, answered.body);
  EXPECT_EQ(entry_count(*engine), before + 3);
  auto bare = api.call("POST", "/api/v1/on-this-trip", body);
  ASSERT_EQ(bare.status, 200) << bare.body.dump();
  // Every earlier true mark that met the span is false now: only the span.
  EXPECT_EQ(entry_count(*engine), before + 4);
  EXPECT_EQ(bare.body, (json{{"placed", 0}}));
  // The answer in force is already no, and the request still appends its entry, because nothing
  // ties it to the one before.
  EXPECT_EQ(api.call("POST", "/api/v1/on-this-trip", body).status, 200);
  EXPECT_EQ(entry_count(*engine), before + 5);
}

TEST_F(PlaceRoutes, RefusedTripAnswersWriteNothing) {
  auto api = serve();
  const std::string album = hand_album(api);
  ASSERT_FALSE(album.empty());
  qor_record::ids::PersonId stranger;
  // A well-formed id that is not in the family, so it passes the field check and fails only at the
  // lookup.
  stranger.bytes.fill(0x33);
  const std::string person = family.person.text();
  struct Case {
    json body;
    int status;
    std::string field_or_message, problem;
  };
  // The value must be a real JSON boolean; the text "true" counts as missing. A body that is no
  // object gives a 400 without a field, and unknown ids give a 404 with a plain message.
  const Case cases[] = {
      {{{"album_id", album}, {"person_id", 5}, {"value", true}}, 422, "person_id", "required"},
      {{{"album_id", album}, {"person_id", "abc"}, {"value", true}},
       422,
       "person_id",
       "not_allowed_characters"},
      {{{"album_id", 7}, {"person_id", person}, {"value", true}}, 422, "album_id", "required"},
      {{{"album_id", album}, {"person_id", person}, {"value", "true"}}, 422, "value", "required"},
      {{{"album_id", album}, {"person_id", person}}, 422, "value", "required"},
      {json::array(), 400, "the request is not valid: wrong JSON or a wrong value", ""},
      {{{"album_id", album}, {"person_id", stranger.text()}, {"value", true}},
       404,
       "no such person",
       ""},
      {{{"album_id", "alb:hand:nope"}, {"person_id", person}, {"value", true}},
       404,
       "no such album",
       ""},
  };
  const std::size_t before = entry_count(*engine);
  for (const auto& c : cases) {
    // Sent without a key, which this route allows, so each case runs on its own.
    auto r = api.call("POST", "/api/v1/on-this-trip", c.body.dump());
    if (c.status == 422) {
      expect_field(r, c.field_or_message, c.problem);
    } else {
      EXPECT_EQ(r.status, c.status) << r.body.dump();
      EXPECT_EQ(r.body["error"]["message"], c.field_or_message);
    }
  }
  EXPECT_EQ(entry_count(*engine), before);
}

TEST_F(PlaceRoutes, PythonCbor2ReadsThePlacesAndMarksAsWritten) {
  auto api = serve();
  const std::string album = hand_album(api);
  ASSERT_FALSE(album.empty());
  const std::size_t before = entry_count(*engine);
  // 1,001 photos take two entries, 1,000 and 1, and the other three requests take one each: five
  // in all.
  const std::pair<std::string, json> requests[] = {
      {"/api/v1/no-place/assign", {{"album_id", album}, {"hashes", hashes_json(1, 1001)}}},
      {"/api/v1/no-place/assign",
       {{"hashes", hashes_json(1, 1)}, {"place", {{"lat", -33.8688}, {"lng", 151.2093}}}}},
      {"/api/v1/no-place/assign", {{"clear", true}, {"hashes", hashes_json(1, 1)}}},
      {"/api/v1/on-this-trip",
       {{"album_id", album}, {"person_id", family.person.text()}, {"value", true}}},
  };
  int n = 0;
  for (const auto& [path, body] : requests) {
    auto r = api.call("POST", path, body.dump(), key_header("c" + std::to_string(n++)));
    ASSERT_EQ(r.status, 200) << path << " " << r.body.dump();
  }
  // The mark holds the album's span, so the script needs the row's start and end to compare with.
  auto set = engine->albums_of(false);
  ASSERT_TRUE(set);
  const AlbumRow* row = (*set)->find(album);
  ASSERT_NE(row, nullptr);
  const auto added = entries_since(before);
  ASSERT_EQ(added.size(), 5u);
  std::string script(kLoadEntries);
  // The JSON text of the id is also a valid Python string, and the person's bytes go in as hex
  // because the entry holds them raw.
  script += "album, person = " + json(album).dump() + ", bytes.fromhex('" + [&] {
    std::string hex;
    for (auto b : family.person.bytes) hex += fmt::format("{:02x}", b);
    return hex;
  }() + "')\n";
  script +=
      "start, end = " + std::to_string(row->start_ms) + ", " + std::to_string(row->end_ms) + "\n";
  // The entries come in the order of the requests. The exact key sets matter: a point has its
  // degrees under 3 and 4 and no album under 2, a clear has no further keys, and the mark has its
  // span under 2 and nothing under 1. -33.8688 degrees must read as -338688000.
  script += R"(
assert [e[6] for e in entries] == [30, 30, 30, 30, 31], [e[6] for e in entries]
a, b, point, clear, mark = (e[7] for e in entries)
assert set(a) == {0, 1, 2} and a[1] == 1 and a[2] == album and len(a[0]) == 1000, a.keys()
assert len(b[0]) == 1 and b[1] == 1 and all(len(h) == 32 for h in a[0] + b[0])
assert point == {0: point[0], 1: 2, 3: -338688000, 4: 1512093000}, point
assert set(clear) == {0, 1} and clear[1] == 3, clear
assert mark == {0: person, 2: [start, end], 3: True}, mark
)";
  // Kept last, since a skip inside it does not end this test.
  check_with_cbor2(added, script);
}

// A skewed clock refuses every edit with its reason; nothing is
// remembered, so the same key goes through once the clocks agree.
TEST_F(PlaceRoutes, AClockSkewRefusesAndForgets) {
  auto api = serve();
  const auto record = engine->node_family()->record;  // shares the engine's
  const auto mirror = qor_net::testfamily::TestFamily::id(family.mirror);
  // Marks the mirror's clock as skewed at the current time; the call further down with false takes
  // this back.
  record.note_clock(mirror, true, static_cast<std::uint64_t>(clock->wall_ms()));
  const std::string place = json{{"clear", true}, {"hashes", hashes_json(1, 1)}}.dump();
  const std::size_t before = entry_count(*engine);
  auto refused = api.call("POST", "/api/v1/no-place/assign", place, key_header("s"));
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
  EXPECT_EQ(refused.body["error"]["details"], (json{{"reason", "clock_skew"}}));
  EXPECT_EQ(entry_count(*engine), before);

  record.note_clock(mirror, false, static_cast<std::uint64_t>(clock->wall_ms()));
  // The same key and body as the refused request. Had the refusal been remembered under the key,
  // this would be a 409 again.
  auto given = api.call("POST", "/api/v1/no-place/assign", place, key_header("s"));
  EXPECT_EQ(given.status, 200) << given.body.dump();
  EXPECT_EQ(entry_count(*engine), before + 1);
}

// Three days in Paris, days 10 to 12 of a stretch around `base` otherwise
// spent at home in Munich, by somebody else's camera: the family's trip,
// from which the person's own photos without a place can take one.
std::uint32_t PlaceRoutes::paris_trip(std::int64_t base, std::uint32_t n) {
  constexpr std::int64_t kHour = 3'600'000;
  // Neither this person nor this camera belongs to the test's own person, whose photos are told
  // apart from the trip's by both.
  qor_record::ids::PersonId traveller;
  traveller.bytes.fill(0x5a);
  qor_record::ids::DeviceId camera;
  camera.bytes.fill(0x44);
  // Each call takes the next number, so no photo overwrites another.
  auto at = [&](std::int64_t t, std::pair<double, double> where) {
    auto r = photo_row(n++, t, traveller);
    r.source_device = camera;
    // The cast drops what is left of a fraction instead of rounding it. One ten-millionth of a
    // degree is about a centimetre, so this does not matter here.
    r.lat_e7 = static_cast<std::int64_t>(where.first * 1e7);
    r.lon_e7 = static_cast<std::int64_t>(where.second * 1e7);
    add_row(r);
  };
  // 60 days: 57 at home with one photo each and 3 away with two, which makes 63 photos. Starting
  // from 100, the next free number is 163.
  for (std::int64_t d = -20; d < 40; ++d) {
    if (d >= 10 && d < 13) {
      at(base + d * kDay + 10 * kHour, {48.857, 2.352});
      at(base + d * kDay + 16 * kHour, {48.857, 2.352});
    } else {
      at(base + d * kDay + 12 * kHour, {48.137, 11.575});
    }
  }
  return n;
}

// A person's photo without a place from one of the Paris days, which the
// screen asks about.
TEST_F(PlaceRoutes, APersonOnTheTripHasTheirPhotoPlacedByIt) {
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t base = kNow - 120 * kDay;
  // The base lies 120 days back, so the last of these photos is still 81 days before kNow, well
  // apart from the five photos of SetUp.
  std::uint32_t n = paris_trip(base, 100);
  qor_record::ids::DeviceId phone;
  phone.bytes.fill(0x45);
  // Day 11 at 13 hours falls between that day's two Paris photos, at 10 and 16 hours. It has no
  // position of its own.
  auto lone = photo_row(n++, base + 11 * kDay + 13 * kHour, family.person);
  lone.source_device = phone;
  lone.source = 2;
  add_row(lone);
  auto api = serve();

  auto listed = api.call("GET", "/api/v1/no-place");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  // Stays null when no group holds exactly this photo, and the check for a question then fails
  // instead of reading from nothing.
  json asked;
  for (const auto& g : listed.body["groups"])
    if (g["hashes"] == json::array({lone.hash.text()})) asked = g;
  ASSERT_TRUE(asked.contains("question")) << listed.body.dump();
  EXPECT_EQ(asked["person_id"], family.person.text());
  EXPECT_EQ(asked["question"]["kind"], "on_this_trip");
  const std::string trip = asked["question"]["album_id"];

  auto answered = api.call(
      "POST", "/api/v1/on-this-trip",
      json{{"album_id", trip}, {"person_id", family.person.text()}, {"value", true}}.dump(),
      key_header("yes"));
  ASSERT_EQ(answered.status, 200) << answered.body.dump();
  // Counts the photos that the answer gave a place: here the single one.
  EXPECT_EQ(answered.body, (json{{"placed", 1}}));
  auto after = api.call("GET", "/api/v1/no-place");
  ASSERT_EQ(after.status, 200);
  // The photo must be gone from all groups and not just have moved to another one; the total then
  // drops by one.
  for (const auto& g : after.body["groups"])
    EXPECT_EQ(std::find(g["hashes"].begin(), g["hashes"].end(), json(lone.hash.text())),
              g["hashes"].end());
  EXPECT_EQ(after.body["total"], listed.body["total"].get<int>() - 1);
}

// A photo given a trip's place joins the trip's album; one taken further
// from the trip than the join gap would make the trip twice as long, so the
// whole move is refused and nothing is written. A hand-made album takes any.
TEST_F(PlaceRoutes, APhotoFarFromATripIsNotMovedOntoIt) {
  const std::int64_t base = kNow - 120 * kDay;
  std::uint32_t n = paris_trip(base, 100);
  // A photo of the test's own person without a position, stored at once. The returned text is what
  // the requests take.
  auto own = [&](std::int64_t t) {
    auto r = photo_row(n++, t, family.person);
    r.source = 2;
    add_row(r);
    return r.hash.text();
  };
  // The trip's last photo is from day 12 at 16 hours, so this one follows 2 days and 8 hours
  // later, within the 7 days that the refusal names.
  const std::string near = own(base + 15 * kDay);  // two days after the trip
  // About 47 days after the trip's last photo, far beyond the 7 days.
  const std::string far = own(base + 60 * kDay);   // seven weeks after
  auto api = serve();
  auto listed = api.call("GET", "/api/v1/no-place");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  ASSERT_EQ(listed.body["nearby_trips"].size(), 1u) << listed.body.dump();
  const std::string trip = listed.body["nearby_trips"][0]["album_id"];
  // Asked anew at each use, so it shows the album after the request just made.
  auto album = [&] { return api.call("GET", "/api/v1/albums/" + trip).body; };
  const json before = album();
  ASSERT_EQ(before["kind"], "trip");

  // One photo that would fit and one that would not. The refusal counts only the second, but the
  // first is not moved either.
  auto refused =
      api.call("POST", "/api/v1/no-place/assign",
               json{{"album_id", trip}, {"hashes", {near, far}}}.dump(), key_header("far"));
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
  EXPECT_EQ(refused.body["error"]["details"],
            (json{{"reason", "far_from_trip"}, {"days", 7}, {"photos", 1}}));
  EXPECT_TRUE(hand_places().empty());
  EXPECT_EQ(album()["end_date"], before["end_date"]);

  auto given = api.call("POST", "/api/v1/no-place/assign",
                        json{{"album_id", trip}, {"hashes", {near}}}.dump(), key_header("near"));
  EXPECT_EQ(given.status, 200) << given.body.dump();
  // The trip takes in the near photo once it has the trip's place, so the album is computed again
  // with it.
  EXPECT_EQ(album()["photo_count"], before["photo_count"].get<int>() + 1);

  const std::string walk = hand_album(api);
  auto anywhere = api.call("POST", "/api/v1/no-place/assign",
                           json{{"album_id", walk}, {"hashes", {far}}}.dump(), key_header("hand"));
  EXPECT_EQ(anywhere.status, 200) << anywhere.body.dump();
  // The near photo with the trip's place and the far one with the walk's; the refused request left
  // none.
  EXPECT_EQ(hand_places().size(), 2u);
}

}  // namespace
}  // namespace qor_api::routes_albums
