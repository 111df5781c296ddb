// The album routes served on 127.0.0.1 through every layer of the local
// API: over a host holding a fixed album set (paging, order, filters, new
// marks, tags), and over the engine's own host with a real library and a
// real family record (new albums, history, seen marks, the times file).
#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "engine_routes.hpp"
#include "qor/album/ops/album_ops.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/log_capture.hpp"
#include "served.hpp"
#include "state_fixture.hpp"

namespace qor_api::routes_albums {
namespace {

using nlohmann::json;
using qor_api::testing::Reply;
using qor_api::testing::Served;
using qor_record::ids::Hash32;
using namespace engine_test;

// The album ends one day before kNow, recent enough for a new mark, so a test about old photos
// must move end_ms itself. The name is made from the id, which is why expectations further down
// read "Album trip-1".
AlbumRow row(std::string id, std::string kind = "trip") {
  AlbumRow r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  r.name = "Album " + r.id;
  r.start_date = "2026-01-01";
  r.end_date = "2026-01-02";
  r.photos = {{hash_of(1), false}};
  r.end_ms = kNow - kDay;
  return r;
}

// A host held in memory. Tests set its fields and the routes read them on the next request; calls
// that matter are noted in opened and detail_ids. It makes no albums and has no library, so an
// answer that is not one of its two errors was decided by the routes before the host was asked.
class FakeHost final : public AlbumHost {
 public:
  std::expected<SharedSet, ApiError> albums_of(bool) override { return fresh ? fresh : set; }
  // Hands out set even when fresh is filled, together with the stale flag. The difference from
  // albums_of lets a test play a host whose newer list has to be waited for.
  std::expected<ForRead, ApiError> albums_for_read() override { return ForRead{set, stale}; }
  std::vector<std::string> album_folders_failed() const override { return failures; }
  TimesNow album_times() const override { return TimesNow{times, kNow}; }
  std::expected<Detail, ApiError> album_detail(std::string_view id,
                                               std::span<const AlbumRow>) override {
    detail_ids.emplace_back(id);
    return Detail{};
  }
  void album_opened(std::string_view id) override { opened.emplace_back(id); }
  std::expected<json, ApiError> create_album(std::optional<std::string>, const json&) override {
    return std::unexpected(ApiError::internal("not here"));
  }
  std::expected<Library, ApiError> library() const override {
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  }

  SharedSet set = std::make_shared<AlbumSet>();
  // Null until a test fills it; albums_of then falls back to set.
  SharedSet fresh;
  bool stale = false;
  qor_album::new_marks::AlbumTimes times;
  std::vector<std::string> failures;
  std::vector<std::string> opened, detail_ids;
};

class FakeRoutes : public ::testing::Test {
 protected:
  Served serve() {
    // The routes hold their own shared pointer to the same host, so a test can go on changing
    // host->set and its other fields while the server is running.
    return Served([h = host](server::Router& r) { add_routes(r, [h](const auto&) { return h; }); },
                  server::AppState{});
  }
  // Puts a whole new set in place, so folders, moved ids and flags from an earlier set are gone.
  // Tests that need those call this first, then copy the set, add to the copy and store it back.
  void set_rows(std::vector<AlbumRow> rows) {
    auto s = std::make_shared<AlbumSet>();
    s->rows = std::move(rows);
    host->set = s;
  }
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
};

std::vector<std::string> ids_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["id"]);
  return out;
}

TEST_F(FakeRoutes, PagesSortsAndFilters) {
  std::vector<AlbumRow> rows;
  // The ids run from 1000 to 1119, all four digits, so their text order is also the list order.
  for (int i = 0; i < 120; ++i) rows.push_back(row("alb:rule-trips:" + std::to_string(1000 + i)));
  set_rows(rows);
  auto api = serve();
  auto first = api.call("GET", "/api/v1/albums?limit=50");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["items"].size(), 50u);
  // The cursor is the offset of the next row written as text. With 120 rows, the page at 100 holds
  // the last 20 and gives null. A cursor past the end is an empty page, not an error.
  EXPECT_EQ(first.body["next_cursor"], "50");
  EXPECT_EQ(first.body["items"][0]["id"], "alb:rule-trips:1000");
  EXPECT_FALSE(first.body.contains("folders_failed"));
  EXPECT_FALSE(first.body.contains("arriving"));
  auto last = api.call("GET", "/api/v1/albums?limit=50&cursor=100");
  EXPECT_EQ(last.body["items"].size(), 20u);
  EXPECT_EQ(last.body["next_cursor"], nullptr);
  auto beyond = api.call("GET", "/api/v1/albums?cursor=500");
  EXPECT_EQ(beyond.body["items"], json::array());
  EXPECT_EQ(beyond.body["next_cursor"], nullptr);

  // The words are matched exactly, so "Newest" fails on its capital, and an empty value is a wrong
  // value, not a missing one.
  expect_field(api.call("GET", "/api/v1/albums?sort=Newest"), "sort", "out_of_range");
  expect_field(api.call("GET", "/api/v1/albums?sort="), "sort", "out_of_range");
  expect_field(api.call("GET", "/api/v1/albums?kind=place"), "kind", "out_of_range");
  expect_field(api.call("GET", "/api/v1/albums?kind="), "kind", "out_of_range");
  EXPECT_EQ(api.call("GET", "/api/v1/albums?limit=0").status, 422);
  EXPECT_EQ(api.call("GET", "/api/v1/albums?cursor=x").status, 422);
  // The kind is valid but no row has it: an empty list, in contrast to the refused words above.
  auto hand = api.call("GET", "/api/v1/albums?kind=hand");
  EXPECT_EQ(hand.body["items"], json::array());
  EXPECT_EQ(hand.body["next_cursor"], nullptr);
}

TEST_F(FakeRoutes, NewestFirstByMadeTimeThenListOrder) {
  set_rows({row("alb:a"), row("alb:b", "hand"), row("alb:c"), row("alb:d", "hand"), row("alb:e")});
  host->times.entries["alb:c"] = {kNow - 7 * kDay, false};  // last week
  host->times.entries["alb:e"] = {kNow - 3600'000, false};  // today
  // A time of 0 gives no place among the dated albums. Newest first, e (an hour ago) and c (a week
  // ago) lead, and a, b and d follow in list order, whether they have no entry or an entry of 0.
  host->times.entries["alb:d"] = {0, false};
  auto api = serve();
  EXPECT_EQ(ids_of(api.call("GET", "/api/v1/albums?sort=newest").body["items"]),
            (std::vector<std::string>{"alb:e", "alb:c", "alb:a", "alb:b", "alb:d"}));
  EXPECT_EQ(ids_of(api.call("GET", "/api/v1/albums?sort=date").body["items"]),
            (std::vector<std::string>{"alb:a", "alb:b", "alb:c", "alb:d", "alb:e"}));
  // Filtering and sorting work together: b and d keep the relative order they had in the full
  // newest list.
  EXPECT_EQ(ids_of(api.call("GET", "/api/v1/albums?sort=newest&kind=hand").body["items"]),
            (std::vector<std::string>{"alb:b", "alb:d"}));
}

// All three albums were made three days ago and differ in one point each. The first has photos
// that ended 10 days ago and is new; the second's photos ended 61 days ago; the third has recent
// photos but was opened. Either difference is enough to lose the mark.
TEST_F(FakeRoutes, NewMarksNeedRecentPhotos) {
  AlbumRow recent = row("alb:recent");
  recent.end_ms = kNow - 10 * kDay;
  AlbumRow old = row("alb:old");
  old.end_ms = kNow - 61 * kDay;
  AlbumRow opened = row("alb:opened");
  set_rows({recent, old, opened});
  host->times.entries["alb:recent"] = {kNow - 3 * kDay, false};
  host->times.entries["alb:old"] = {kNow - 3 * kDay, false};
  host->times.entries["alb:opened"] = {kNow - 3 * kDay, true};
  auto api = serve();
  auto items = api.call("GET", "/api/v1/albums").body["items"];
  EXPECT_EQ(items[0]["is_new"], true);
  EXPECT_EQ(items[1]["is_new"], false);
  EXPECT_EQ(items[2]["is_new"], false);
}

// The rule id is read out of the album id, between the first and second colon. A trip gives
// "rule-trips" whatever follows. A rule album must end in ":all": "alb:rule-abc:all" gives
// "rule-abc" and "alb::all" gives an empty string, while "alb:rule-abc:some" gives null, as does
// an album made by hand.
TEST_F(FakeRoutes, TheAlbumObjectAndItsRuleIds) {
  AlbumRow trip = row("alb:rule-trips:2026-01-01:home-ab12");
  trip.person_ids = {qor_record::ids::PersonId{}};
  trip.clash = true;
  AlbumRow rule = row("alb:rule-abc:all", "rule");
  AlbumRow rule_empty = row("alb::all", "rule");
  AlbumRow rule_odd = row("alb:rule-abc:some", "rule");
  AlbumRow hand = row("alb:hand:xyz", "hand");
  set_rows({trip, rule, rule_empty, rule_odd, hand});
  // Copied from the set just stored, because the folder names live beside the rows and set_rows
  // fills only the rows.
  auto s = std::make_shared<AlbumSet>(*host->set);
  s->folders["alb:hand:xyz"] = "My folder";
  host->set = s;
  auto api = serve();
  auto r = api.call("GET", "/api/v1/albums");
  ASSERT_EQ(r.status, 200);
  const auto& items = r.body["items"];
  EXPECT_EQ(items[0]["rule_id"], "rule-trips");
  EXPECT_EQ(items[1]["rule_id"], "rule-abc");
  EXPECT_EQ(items[2]["rule_id"], "");
  EXPECT_EQ(items[3]["rule_id"], nullptr);
  EXPECT_EQ(items[4]["rule_id"], nullptr);
  EXPECT_EQ(items[4]["folder"], "My folder");
  EXPECT_FALSE(items[0].contains("folder"));
  // Compares the whole object, so a key added to or dropped from an album's JSON fails here. The
  // clash flag shows, but no folder key, since this album has no folder name.
  EXPECT_EQ(items[0], (json{{"clash", true},
                            {"cover", trip.cover.text()},
                            {"end_date", "2026-01-02"},
                            {"hand_edited", false},
                            {"id", trip.id},
                            {"is_new", false},
                            {"kind", "trip"},
                            {"marked_person_ids", json::array()},
                            {"name", trip.name},
                            {"person_ids", {qor_record::ids::PersonId{}.text()}},
                            {"photo_count", 1},
                            {"rule_id", "rule-trips"},
                            {"start_date", "2026-01-01"},
                            {"version", trip.version()}}));
}

TEST_F(FakeRoutes, FolderFailuresArrivingAndTags) {
  set_rows({row("alb:a")});
  // The count tells the full 150 while the list stops at the first 100, so the last one shown is
  // "failure 99".
  for (int i = 0; i < 150; ++i) host->failures.push_back("failure " + std::to_string(i));
  auto api = serve();
  auto r = api.call("GET", "/api/v1/albums");
  EXPECT_EQ(r.body["folders_failed"]["count"], 150);
  EXPECT_EQ(r.body["folders_failed"]["items"].size(), 100u);
  EXPECT_EQ(r.body["folders_failed"]["items"][99], "failure 99");
  // The answer is compact with its keys in order, and carries a tag that
  // gives 304 when sent back.
  const auto start = r.head.find("ETag: ");
  ASSERT_NE(start, std::string::npos) << r.head;
  // The 6 is the length of "ETag: ". The tag runs from there to the end of the header line, with
  // its quotes, so it can be sent back just as it came.
  const std::string tag = r.head.substr(start + 6, r.head.find("\r\n", start) - start - 6);
  auto again = api.call("GET", "/api/v1/albums", std::nullopt, "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again.status, 304);
  // The tag belongs to the list's answer. Sent with a request for one album it matches nothing,
  // and the full answer comes back.
  EXPECT_EQ(api.call("GET", "/api/v1/albums/alb:a", std::nullopt, "If-None-Match: " + tag + "\r\n")
                .status,
            200);

  auto arriving = std::make_shared<AlbumSet>();
  arriving->arriving = true;
  host->set = arriving;
  // With no failures the folders_failed key must disappear, which the comparison of the whole body
  // below relies on.
  host->failures.clear();
  auto a = api.call("GET", "/api/v1/albums");
  EXPECT_EQ(a.body, (json{{"arriving", true}, {"items", json::array()}, {"next_cursor", nullptr}}));
}

TEST_F(FakeRoutes, OneAlbumByItsIdOrAnEarlierOne) {
  AlbumRow a = row("alb:hand:a", "hand");
  a.day_places = {{"2026-01-01", "Paris"}, {"2026-01-02", "Lyon"}};
  set_rows({a});
  auto s = std::make_shared<AlbumSet>(*host->set);
  // The merged album's id is not in the rows. A request for it is answered with the album it moved
  // to, under that album's own id, and the host is asked for details with the resolved id, not the
  // one in the path.
  s->moved["alb:hand:merged"] = "alb:hand:a";
  host->set = s;
  auto api = serve();
  auto r = api.call("GET", "/api/v1/albums/alb:hand:merged");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["id"], "alb:hand:a");
  EXPECT_EQ(host->detail_ids, std::vector<std::string>{"alb:hand:a"});
  EXPECT_EQ(r.body["days"], (json::array({{{"date", "2026-01-01"}, {"place", "Paris"}},
                                          {{"date", "2026-01-02"}, {"place", "Lyon"}}})));
  EXPECT_EQ(r.body["edits"], json::array());
  EXPECT_EQ(r.body["clashes"], json::array());
  EXPECT_EQ(r.body["why"], nullptr);
  EXPECT_FALSE(r.body.contains("newer_pass"));

  // Bad ids: unknown, long, with control bytes, with a slash.
  for (std::string bad : {std::string("alb:none"), std::string(10'000, 'a'), std::string("a%01b"),
                          std::string("a%2Fb")}) {
    // None of these is treated as a validation error: an id that cannot name an album is simply
    // not found. The escaped bytes %01 and %2F reach the id itself.
    auto nf = api.call("GET", "/api/v1/albums/" + bad);
    EXPECT_EQ(nf.status, 404) << bad.substr(0, 20);
  }
  // A plain slash, unlike %2F above, makes a second path segment.
  EXPECT_EQ(api.call("GET", "/api/v1/albums/a/b").status, 404);

  // A stale set that still lists the album answers with `newer_pass`.
  host->stale = true;
  auto stale = api.call("GET", "/api/v1/albums/alb:hand:a");
  EXPECT_EQ(stale.body["newer_pass"], true);
  // One it does not list waits for the newer set.
  auto newer = std::make_shared<AlbumSet>(*host->set);
  // Album b is only in fresh, so the list handed out for reading cannot answer for it. The stale
  // flag is still set, yet newer_pass must be absent, because the answer already comes from the
  // newer set.
  newer->rows.push_back(row("alb:hand:b", "hand"));
  host->fresh = newer;
  auto fresh = api.call("GET", "/api/v1/albums/alb:hand:b");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_FALSE(fresh.body.contains("newer_pass"));
}

TEST_F(FakeRoutes, SeenMarks) {
  set_rows({row("alb:a")});
  auto api = serve();
  auto r = api.call("POST", "/api/v1/albums/alb:a/seen");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(api.call("POST", "/api/v1/albums/alb:a/seen").status, 204);
  // Opening twice is no error, and each call is passed on to the host; the routes do not filter
  // out repeats.
  EXPECT_EQ(host->opened, (std::vector<std::string>{"alb:a", "alb:a"}));
  EXPECT_EQ(api.call("POST", "/api/v1/albums/alb:zzz/seen").body["error"]["message"],
            "no such album");
  // The key is judged first: neither the empty hashes here nor the missing fields of the next body
  // are what gets reported. The host would have answered with an internal error, so both refusals
  // come from the routes.
  auto nokey = api.call("POST", "/api/v1/albums", R"({"name":"x","hashes":[]})");
  expect_field(nokey, "Idempotency-Key", "required");
  auto longkey = api.call("POST", "/api/v1/albums", R"({})",
                          "Idempotency-Key: " + std::string(201, 'k') + "\r\n");
  expect_field(longkey, "Idempotency-Key", "too_long");
}

TEST_F(FakeRoutes, PhotosWithoutAPlaceTheirQuestionsAndNearbyTrips) {
  auto trip = row("trip-1");
  trip.photos = {{hash_of(1), false}, {hash_of(2), false}};
  trip.cover = hash_of(2);
  auto set = std::make_shared<AlbumSet>();
  set->rows = {trip, row("hand-1", "hand")};
  qor_album::rows::NoPlaceGroup asked;
  asked.person.bytes.fill(7);
  asked.from_date = "2026-01-01";
  asked.to_date = "2026-01-02";
  asked.hashes = {hash_of(5), hash_of(6)};
  asked.album = "trip-1";
  asked.reason = "camera_has_no_location";
  qor_record::ids::DeviceId device;
  device.bytes.fill(9);
  asked.device = device;
  // Starts as a copy of the other group, then points at an album that is not in the set and loses
  // its device. The person and dates stay the same, so the two answers differ only where the test
  // means them to.
  qor_album::rows::NoPlaceGroup gone_trip = asked;
  gone_trip.album = "trip-gone";
  gone_trip.device.reset();
  gone_trip.hashes = {hash_of(7)};
  gone_trip.reason = "unknown";
  set->no_place = {asked, gone_trip};
  // The unlisted trip comes first on purpose: it has to be skipped without ending the list.
  set->nearby_trips = {"trip-gone", "trip-1"};
  host->set = set;
  auto api = serve();

  auto got = api.call("GET", "/api/v1/no-place");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // A group gets a question only if its album is listed, since the question repeats that album's
  // name and dates.
  const json question = {{"album_id", "trip-1"},
                         {"album_name", "Album trip-1"},
                         {"end_date", "2026-01-02"},
                         {"kind", "on_this_trip"},
                         {"start_date", "2026-01-01"}};
  // The two kinds of absence differ: the second group has device_id as null, but no question key
  // at all. The nearby trips lose "trip-gone" silently. The total counts photos, not groups: two
  // hashes in the first and one in the second give 3.
  const json expected = {{"groups",
                          {{{"device_id", device.text()},
                            {"from_date", "2026-01-01"},
                            {"hashes", {hash_of(5).text(), hash_of(6).text()}},
                            {"person_id", asked.person.text()},
                            {"question", question},
                            {"reason", "camera_has_no_location"},
                            {"to_date", "2026-01-02"}},
                           {{"device_id", nullptr},
                            {"from_date", "2026-01-01"},
                            {"hashes", {hash_of(7).text()}},
                            {"person_id", asked.person.text()},
                            {"reason", "unknown"},
                            {"to_date", "2026-01-02"}}}},
                         {"nearby_trips",
                          {{{"album_id", "trip-1"},
                            {"cover", hash_of(2).text()},
                            {"end_date", "2026-01-02"},
                            {"name", "Album trip-1"},
                            {"photo_count", 2},
                            {"start_date", "2026-01-01"}}}},
                         {"total", 3}};
  EXPECT_EQ(got.body, expected);

  // The placeholder while a Viewer's photos arrive says so; an empty set
  // answers empty lists.
  auto arriving = std::make_shared<AlbumSet>();
  arriving->arriving = true;
  host->set = arriving;
  EXPECT_EQ(api.call("GET", "/api/v1/no-place").body, (json{{"arriving", true},
                                                            {"groups", json::array()},
                                                            {"nearby_trips", json::array()},
                                                            {"total", 0}}));
  // A host that serves no edits refuses them rather than dropping them.
  auto assign =
      api.call("POST", "/api/v1/no-place/assign",
               json{{"hashes", {hash_of(5).text()}}, {"clear", true}}.dump(), key_header("a"));
  EXPECT_EQ(assign.status, 500) << assign.body.dump();
  EXPECT_EQ(api.call("POST", "/api/v1/on-this-trip", "{}").status, 500);
}

// Pins the text format that ends up in failed jobs. Quotes inside the message are escaped, the
// details stand as compact JSON inside Some(...), and an absent value reads None.
TEST(AlbumRoutes, DebugTextNamesEveryField) {
  auto e = ApiError::conflict("x \"y\"").with_details({{"reason", "r"}});
  EXPECT_EQ(debug_text(e),
            "ApiError { status: 409, code: \"conflict\", message: \"x \\\"y\\\"\", details: "
            "Some({\"reason\":\"r\"}), retry_after_ms: None }");
}

// Only albums_of matters here: its error is what the remaking job must end with. The other answers
// are fillers.
class FailingHost final : public AlbumHost {
 public:
  std::expected<SharedSet, ApiError> albums_of(bool) override {
    return std::unexpected(ApiError::internal("the place data did not load"));
  }
  std::expected<ForRead, ApiError> albums_for_read() override { return ForRead{}; }
  std::vector<std::string> album_folders_failed() const override { return {}; }
  TimesNow album_times() const override { return {}; }
  std::expected<Detail, ApiError> album_detail(std::string_view,
                                               std::span<const AlbumRow>) override {
    return Detail{};
  }
  void album_opened(std::string_view) override {}
  std::expected<json, ApiError> create_album(std::optional<std::string>, const json&) override {
    return json();
  }
  std::expected<Library, ApiError> library() const override {
    return std::unexpected(ApiError::internal("no"));
  }
};

TEST(RemakeJob, EndsWithTheNumberOfAlbumsOrTheError) {
  auto jobs = std::make_shared<jobs::JobStore>();
  auto host = std::make_shared<FakeHost>();
  auto s = std::make_shared<AlbumSet>();
  s->rows = {row("alb:a"), row("alb:b")};
  host->set = s;
  asio::io_context ctx;
  auto ok = remake_albums_job(ctx.get_executor(), jobs, host, "rule_save");
  // Both jobs are started before anything runs, so one failing job is also shown not to disturb
  // the other in the same store.
  auto bad =
      remake_albums_job(ctx.get_executor(), jobs, std::make_shared<FailingHost>(), "rule_save");
  EXPECT_EQ(ok.total, 1u);
  // The jobs wait on this context. run returns when no work is left on it, so the states read
  // afterwards are final.
  ctx.run();
  const json done = jobs->get(ok.id)->to_json();
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["kind"], "rule_save");
  // The result counts the rows of the set the host handed out, here alb:a and alb:b.
  EXPECT_EQ(done["result"], (json{{"albums", 2}}));
  const json failed = jobs->get(bad.id)->to_json();
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"]["code"], "internal");
  // The message is the debug text of the entire error, not just its own message.
  EXPECT_EQ(failed["error"]["message"],
            "ApiError { status: 500, code: \"internal\", message: \"the place data did not load\", "
            "details: None, retry_after_ms: None }");
}

// ---- the engine's host over a real library and family record ----

TEST_F(EngineRoutes, ANewAlbumOncePerKeyWithItsHistory) {
  auto api = serve();
  // The first list starts the times afresh: nothing is new.
  auto before = api.call("GET", "/api/v1/albums");
  ASSERT_EQ(before.status, 200) << before.body.dump();
  const std::size_t listed = before.body["items"].size();

  // The name is stored without its outer spaces. Photo 99 is not in the library, so it adds
  // nothing to the photo count, which is 2 for three hashes sent.
  const std::string body = create_body("  Summer  ", {1, 2, 99});
  auto made = api.call("POST", "/api/v1/albums", body, "Idempotency-Key: k1\r\n");
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["name"], "Summer");
  EXPECT_EQ(made.body["kind"], "hand");
  EXPECT_EQ(made.body["photo_count"], 2);
  const std::string id = made.body["id"];
  EXPECT_TRUE(id.starts_with("alb:hand:")) << id;
  // A key repeated with the same body gives the first answer again, and the list below grows by
  // just one album. The same key with another body is a conflict.
  auto again = api.call("POST", "/api/v1/albums", body, "Idempotency-Key: k1\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, made.body);
  auto other =
      api.call("POST", "/api/v1/albums", create_body("Other", {1}), "Idempotency-Key: k1\r\n");
  EXPECT_EQ(other.status, 409);

  auto list = api.call("GET", "/api/v1/albums?kind=hand");
  ASSERT_EQ(list.body["items"].size(), 1u) << list.body.dump();
  EXPECT_EQ(list.body["items"][0]["id"], id);
  // New because the first list request had already fixed the starting point; an album made after
  // it stands out from those that were there before.
  EXPECT_EQ(list.body["items"][0]["is_new"], true);
  EXPECT_EQ(api.call("GET", "/api/v1/albums").body["items"].size(), listed + 1);

  auto detail = api.call("GET", "/api/v1/albums/" + id);
  ASSERT_EQ(detail.status, 200) << detail.body.dump();
  // Making the album counts as its first edit, so the history is not empty even before anyone
  // changes it.
  ASSERT_EQ(detail.body["edits"].size(), 1u);
  EXPECT_EQ(detail.body["edits"][0]["op"], "create");
  EXPECT_EQ(detail.body["clashes"], json::array());

  auto page = api.call("GET", "/api/v1/albums/" + id + "/photos?limit=1");
  ASSERT_EQ(page.status, 200) << page.body.dump();
  EXPECT_EQ(page.body["total"], 2);
  EXPECT_EQ(page.body["items"].size(), 1u);
  EXPECT_EQ(page.body["items"][0]["by_date"], false);
  EXPECT_EQ(page.body["next_cursor"], "1");

  // Seen: no longer new, and kept in the file.
  EXPECT_EQ(api.call("POST", "/api/v1/albums/" + id + "/seen").status, 204);
  EXPECT_EQ(api.call("POST", "/api/v1/albums/" + id + "/seen").status, 204);
  EXPECT_EQ(api.call("GET", "/api/v1/albums?kind=hand").body["items"][0]["is_new"], false);
  const auto file = qor_library::qordir::QorPaths(photos).cache / "albums-made.cbor";
  // Loaded through a separate TimesFile, so the opened mark is shown to be on disk and not only in
  // the server's memory.
  auto kept = qor_album::new_marks::TimesFile(file, qor_files::SafeFs::make(clock)).load();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->fresh);
  EXPECT_TRUE(kept->times.entries.at(id).opened);
}

TEST_F(EngineRoutes, RefusedNewAlbums) {
  auto api = serve();
  struct Case {
    std::string body;
    std::string field, problem;
  };
  std::vector<std::string> many;
  // Each case breaks one rule: a name of 81 characters, a name of spaces that is empty once
  // trimmed, no photos, two photos the library does not have, a hash that is not one, and 10,001
  // photos.
  const Case cases[] = {
      {create_body(std::string(81, 'a'), {1}), "name", "too_long"},
      {create_body("   ", {1}), "name", "required"},
      {create_body("A", {}), "hashes", "out_of_range"},
      {create_body("A", {77, 78}), "hashes", "not_found"},
      {R"({"name":"A","hashes":["nope"]})", "hashes", "not_allowed_characters"},
      {[] {
         json h = json::array();
         for (int i = 0; i < 10'001; ++i) h.push_back(hash_of(i).text());
         return json{{"hashes", h}, {"name", "A"}}.dump();
       }(),
       "hashes", "out_of_range"},
  };
  const std::size_t count = entry_count(*engine);
  int n = 0;
  for (const auto& c : cases) {
    // Every case has its own key, r0, r1 and so on; a shared key would bring the conflict for
    // reused keys into play instead of the field error.
    auto r = api.call("POST", "/api/v1/albums", c.body,
                      "Idempotency-Key: r" + std::to_string(n++) + "\r\n");
    expect_field(r, c.field, c.problem);
  }
  // A refusal must leave the family record exactly as it was.
  EXPECT_EQ(entry_count(*engine), count);
}

TEST_F(EngineRoutes, ANewAlbumsRangeComesFromItsDatedPhotosOfAPerson) {
  // Each photo fails or meets the two conditions in its own way: 20 has a date but no person, 21 a
  // person but no date, 22 and 23 a person with dates of 0 and below. Only 24 and 25 have both a
  // person and a usable date.
  add_photo(20, kNow - 30 * kDay, std::nullopt);
  add_photo(21, std::nullopt, family.person);
  add_photo(22, 0, family.person);
  add_photo(23, -5, family.person);
  add_photo(24, kNow - 10 * kDay, family.person);
  add_photo(25, kNow - 9 * kDay, family.person);
  auto api = serve();
  const std::size_t count = entry_count(*engine);
  // Known photos, but none with both a person and a date after 1970.
  const std::vector<std::uint32_t> undated[] = {{20}, {21, 22, 23}, {20, 21, 22, 23, 77}};
  int n = 0;
  for (const auto& photos : undated)
    expect_field(api.call("POST", "/api/v1/albums", create_body("A", photos),
                          key_header("u" + std::to_string(n++))),
                 "hashes", "not_found");
  EXPECT_EQ(entry_count(*engine), count);

  // Photo 25 is sent twice and 77 is unknown to the library, with the photos that cannot date an
  // album in between.
  const std::vector<std::uint32_t> all = {25, 20, 21, 22, 23, 24, 77, 25};
  auto made = api.call("POST", "/api/v1/albums", create_body("Mixed", all), key_header("m"));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string id = made.body["id"];
  ASSERT_EQ(entry_count(*engine), count + 1);
  // Looks through the whole record for edits of the new album and copies the last one out of the
  // read callback. The count check above has shown that just one entry was added, so this is the
  // one that made the album.
  auto created = engine->node_family()->record.read([&](const qor_record::record::FamilyRecord& r) {
    std::optional<qor_album::ops::AlbumEdit> out;
    for (const auto& e : r.all_entries())
      if (auto edit = qor_album::ops::read_edit(e); edit && edit->album == id) out = edit;
    return out;
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(qor_album::ops::type_of(*created), qor_album::ops::kCreate);
  // Only 24 and 25 set the range. Photo 20 was taken 30 days ago and would have stretched it back,
  // but it belongs to no person.
  EXPECT_EQ(created->range,
            (std::pair<std::uint64_t, std::uint64_t>{kNow - 10 * kDay, kNow - 9 * kDay}));
  // Every photo of the request joins, each once, in the request's order.
  std::vector<Hash32> expected;
  for (std::uint32_t p : {25u, 20u, 21u, 22u, 23u, 24u, 77u}) expected.push_back(hash_of(p));
  EXPECT_EQ(created->photos, expected);
}

// ---- album operations through the engine's host ----

TEST_F(EngineRoutes, AlbumOperationsOncePerKey) {
  auto api = serve();
  auto made =
      api.call("POST", "/api/v1/albums", create_body("Trip", {1, 2, 3}), key_header("made"));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string id = made.body["id"];
  const std::string ops = "/api/v1/albums/" + id + "/ops";
  // The times of photos 1 and 2. With photo 3 removed further down, they are the album's first and
  // last, which makes them the two edges for the split tests.
  const std::int64_t first = kNow - 20 * kDay + 3600'000, last = kNow - 20 * kDay + 2 * 3600'000;
  // A page may escape the ':' of an album id: the same album. A broken
  // escape names none.
  std::string escaped = id;
  // The search goes on from the place just replaced and ends because "%3A" holds no colon:
  // "alb:hand:x" becomes "alb%3Ahand%3Ax".
  for (auto at = escaped.find(':'); at != std::string::npos; at = escaped.find(':', at))
    escaped.replace(at, 1, "%3A");
  EXPECT_EQ(api.call("GET", "/api/v1/albums/" + escaped).body["id"], id);
  EXPECT_EQ(api.call("GET", "/api/v1/albums/" + escaped + "/photos").status, 200);
  EXPECT_EQ(api.call("GET", "/api/v1/albums/" + escaped + "%4").status, 404);

  // Despite its name, this request removes photo 3.
  const std::string add = json{{"op", "remove"}, {"hashes", {hash_of(3).text()}}}.dump();
  auto removed = api.call("POST", ops, add, key_header("o1"));
  ASSERT_EQ(removed.status, 200) << removed.body.dump();
  ASSERT_EQ(removed.body["entries"].size(), 1u);
  EXPECT_EQ(removed.body["entry"], removed.body["entries"][0]);
  EXPECT_EQ(removed.body["album"]["photo_count"], 2);
  const std::size_t count = entry_count(*engine);
  // The repeat gives the stored answer and appends nothing, as the unchanged entry count shows.
  auto again = api.call("POST", ops, add, key_header("o1"));
  EXPECT_EQ(again.body, removed.body);
  EXPECT_EQ(entry_count(*engine), count);
  // A reused key is a conflict even though the delete itself would be valid, and the album must
  // still be there for the steps below.
  EXPECT_EQ(api.call("POST", ops, R"({"op":"delete"})", key_header("o1")).status, 409);
  expect_field(api.call("POST", ops, R"({"op":"delete"})"), "Idempotency-Key", "required");

  // A version from before the change: the album as it is now comes back.
  const std::string old_version = made.body["version"];
  auto stale = api.call("POST", ops, json{{"op", "delete"}, {"version", old_version}}.dump(),
                        key_header("o2"));
  EXPECT_EQ(stale.status, 409) << stale.body.dump();
  EXPECT_EQ(stale.body["error"]["details"]["reason"], "album_changed");
  EXPECT_EQ(stale.body["error"]["details"]["album"], removed.body["album"]);
  expect_field(api.call("POST", ops, R"({"op":"delete","version":5})", key_header("o3")), "version",
               "not_allowed_characters");
  // A split at the first photo's time would leave nothing before it. The last photo's time, tried
  // below, is accepted, so the two calls mark both ends of the allowed range.
  expect_field(
      api.call("POST", ops, json{{"op", "split"}, {"at_ms", first}}.dump(), key_header("o4")),
      "at_ms", "out_of_range");
  expect_field(
      api.call("POST", ops, json{{"op", "merge"}, {"other_album_id", id}}.dump(), key_header("o5")),
      "other_album_id", "same_album");
  // An unlisted album is not found before its op word is read.
  auto unlisted =
      api.call("POST", "/api/v1/albums/alb:hand:none/ops", R"({"op":"nope"})", key_header("o6"));
  EXPECT_EQ(unlisted.status, 404) << unlisted.body.dump();

  // A split at the album's end (its last photo since photo 3 left) is taken.
  auto split =
      api.call("POST", ops, json{{"op", "split"}, {"at_ms", last}, {"version", nullptr}}.dump(),
               key_header("o8"));
  ASSERT_EQ(split.status, 200) << split.body.dump();
  EXPECT_EQ(split.body["entries"].size(), 1u);

  // Deleted, the album is gone; undoing the delete brings it back.
  auto deleted = api.call("POST", ops, R"({"op":"delete"})", key_header("o9"));
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
  EXPECT_EQ(deleted.body["album"], nullptr);
  EXPECT_EQ(api.call("GET", "/api/v1/albums/" + id).status, 404);
  // The entry reference that the delete returned is what names the edit to undo.
  auto undone = api.call("POST", ops, json{{"op", "undo"}, {"entry", deleted.body["entry"]}}.dump(),
                         key_header("o10"));
  ASSERT_EQ(undone.status, 200) << undone.body.dump();
  EXPECT_EQ(undone.body["album"]["id"], id);
  EXPECT_EQ(api.call("GET", "/api/v1/albums/" + id).status, 200);

  // 2,500 photos: three entries, the answer's entry the first.
  json many = json::array();
  for (std::uint32_t i = 0; i < 2500; ++i) many.push_back(hash_of(1000 + i).text());
  // An entry holds at most 1,000 photos, so 2,500 are cut into 1,000, 1,000 and 500.
  auto big = api.call("POST", ops, json{{"op", "add"}, {"hashes", many}}.dump(), key_header("o7"));
  ASSERT_EQ(big.status, 200) << big.body.dump();
  ASSERT_EQ(big.body["entries"].size(), 3u);
  EXPECT_EQ(big.body["entry"], big.body["entries"][0]);
}

// Every kind of album edit as other devices receive it: Python's cbor2
// reads each body with only its kind's keys, the values the operations
// asked for, and a canonical encoding.
TEST_F(EngineRoutes, EveryKindOfAlbumEditIsReadByAnotherDecoder) {
  auto api = serve();
  const std::size_t before = entry_count(*engine);
  auto made =
      api.call("POST", "/api/v1/albums", create_body("Trip", {1, 2, 3}), key_header("made"));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string a = made.body["id"];
  const std::string ops = "/api/v1/albums/" + a + "/ops";
  int n = 0;
  // Sends one operation to the first album under a fresh key, k0, k1 and so on, so that none is
  // taken for a repeat, and returns the answer because some steps need its entry.
  auto op = [&](const json& body, std::string_view path = {}) {
    auto r = api.call("POST", path.empty() ? ops : std::string(path), body.dump(),
                      key_header("k" + std::to_string(n++)));
    EXPECT_EQ(r.status, 200) << body.dump() << " " << r.body.dump();
    return r.body;
  };
  // The order of these calls fixes the order of the entries the script expects: create, rename,
  // add, undo of the add, remove, split, the second create, merge, delete and undo of the delete,
  // ten in all. A call added or moved here needs the same change in the script.
  op({{"op", "rename"}, {"name", "Paris"}});
  const json added = op({{"op", "add"}, {"hashes", {hash_of(4).text()}}});
  op({{"op", "undo"}, {"entry", added["entry"]}});
  op({{"op", "remove"}, {"hashes", {hash_of(3).text()}}});
  op({{"op", "split"}, {"at_ms", kNow - 20 * kDay + 2 * 3600'000}});
  auto other = api.call("POST", "/api/v1/albums", create_body("Other", {0}), key_header("b"));
  ASSERT_EQ(other.status, 200) << other.body.dump();
  const std::string b = other.body["id"];
  op({{"op", "merge"}, {"other_album_id", b}});
  const json deleted = op({{"op", "delete"}});
  op({{"op", "undo"}, {"entry", deleted["entry"]}});

  const auto appended = entries_since(before);
  ASSERT_EQ(appended.size(), 10u);
  // Drops the two characters before the hex digits of an entry reference, since Python's
  // bytes.fromhex would reject them.
  auto hex_of = [](const json& ref) { return ref.get<std::string>().substr(2); };
  std::string script(kLoadEntries);
  // The ids are written as JSON strings, which for these ids are valid Python string literals too.
  script += "a, b = " + json(a).dump() + ", " + json(b).dump() + "\n";
  script += "added, deleted = bytes.fromhex('" + hex_of(added["entry"]) + "'), bytes.fromhex('" +
            hex_of(deleted["entry"]) + "')\n";
  // Each body must have keys 0, 3 and 4, may have 9 and 10, and otherwise only the keys its type
  // owns; needs lists those that may not be missing. Undoing an add has a type of its own, 27,
  // while undoing a delete is type 26 again with False in key 8. Both name the undone entry in key
  // 9. A merge is recorded on the album that goes away, with the receiving one in key 7.
  script += R"(
types = [e[6] for e in entries]
assert types == [20, 21, 22, 27, 23, 24, 20, 25, 26, 26], types
own = {20: {1, 2}, 21: {1}, 22: {2}, 23: {2}, 24: {1, 5, 6}, 25: {7}, 26: {8}, 27: {2}}
needs = {20: {1}, 22: {2}, 23: {2}, 24: {5, 6}, 26: {8}, 27: {2}}
for t, e in zip(types, entries):
    body = e[7]
    assert {0, 3, 4} <= set(body) <= {0, 3, 4, 9, 10} | own[t], (t, body.keys())
    assert needs.get(t, set()) <= set(body), (t, body.keys())
    assert body[0].startswith('alb:') and isinstance(body[4], int), body
    assert len(body[3]) == 2 and 0 <= body[3][0] <= body[3][1], body[3]
    assert all(len(h) == 32 for h in body.get(2, [])) and 1 <= len(body.get(2, [0])) <= 1000
    assert all(len(body[k]) == 32 for k in (9, 10) if k in body), body
made, rename, add, clear, remove, split, made_b, merge, delete, undelete = (e[7] for e in entries)
assert made[0] == a and made[1] == 'Trip' and len(made[2]) == 3, made
assert rename[1] == 'Paris' and add[0] == a and len(add[2]) == 1, (rename, add)
assert clear[9] == added and clear[2] == add[2], clear
assert split[6].startswith('alb:split:') and split[5] > split[3][0], split
assert made_b[0] == b and merge[0] == b and merge[7] == a, merge
assert delete[8] is True and undelete[8] is False and undelete[9] == deleted, undelete
)";
  check_with_cbor2(appended, script);
}

TEST_F(EngineRoutes, WithoutRandomBytesNoAlbumIdIsMadeAndNothingIsAppended) {
  auto api = serve();
  auto made =
      api.call("POST", "/api/v1/albums", create_body("Trip", {1, 2, 3}), key_header("made"));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string ops = "/api/v1/albums/" + made.body["id"].get<std::string>() + "/ops";
  const std::int64_t second_photo = kNow - 20 * kDay + 2 * 3600'000;

  // A second host over the same engine and record, whose random source always fails with EIO. The
  // first server keeps its working source, so the same request can be tried on both.
  auto host = engine_album_host(
      engine, [](std::span<std::uint8_t>) -> std::expected<void, secrets::RandomError> {
        return std::unexpected(secrets::RandomError{EIO});
      });
  Served broken([host](server::Router& r) { add_routes(r, [host](const auto&) { return host; }); },
                server::AppState{engine, nullptr, nullptr, {}});
  const std::size_t count = entry_count(*engine);
  // Making an album and splitting one both need a new album id, so both must stop when no random
  // bytes come.
  const std::pair<std::string, std::string> calls[] = {
      {"/api/v1/albums", create_body("New", {1})},
      {ops, json{{"op", "split"}, {"at_ms", second_photo}}.dump()},
  };
  for (const auto& [path, body] : calls) {
    SCOPED_TRACE(path);
    // Both calls send the same key with different bodies, and each must hear of the failed random
    // source, not of a key used twice.
    auto r = broken.call("POST", path, body, key_header("no-random"));
    EXPECT_EQ(r.status, 500) << r.body.dump();
    EXPECT_EQ(r.body["error"]["code"], "internal");
    EXPECT_EQ(r.body["error"]["message"],
              "no new album id could be made: the system's random source failed (" +
                  std::error_code(EIO, std::generic_category()).message() + ")");
  }
  // The failure comes before any entry is written, for the split as well as for the new album.
  EXPECT_EQ(entry_count(*engine), count);
  // The split itself was sound: with random bytes it is made.
  auto split = api.call("POST", ops, json{{"op", "split"}, {"at_ms", second_photo}}.dump(),
                        key_header("no-random"));
  EXPECT_EQ(split.status, 200) << split.body.dump();
  EXPECT_EQ(entry_count(*engine), count + 1);
}

TEST_F(EngineRoutes, AMergedAlbumLeavesTheList) {
  auto api = serve();
  auto a = api.call("POST", "/api/v1/albums", create_body("A", {1}), key_header("a"));
  auto b = api.call("POST", "/api/v1/albums", create_body("B", {2}), key_header("b"));
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  // The ids are kept as strings because they go into paths below. The merge is posted to the album
  // that stays and names the one that leaves.
  const std::string a_id = a.body["id"], b_id = b.body["id"];
  // B goes into A and is listed no more.
  auto merged = api.call("POST", "/api/v1/albums/" + a_id + "/ops",
                         json{{"op", "merge"}, {"other_album_id", b_id}}.dump(), key_header("m"));
  ASSERT_EQ(merged.status, 200) << merged.body.dump();
  EXPECT_EQ(api.call("GET", "/api/v1/albums/" + b_id).status, 404);
}

// The value of the answer's header `name`, if it has one.
std::optional<std::string> header_of(const Reply& r, std::string_view name) {
  // The wanted text starts with a line break, so a name matches only at the start of a header
  // line: "ETag" is not found inside "X-ETag: 1", nor in the status line.
  std::string head = r.head, want = "\r\n" + std::string(name) + ":";
  auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // Lowering the case keeps every character in its place, so an offset found here is valid in the
  // original text. The value is cut from the original, since a tag must keep its case.
  const std::string low = lower(head);
  auto at = low.find(lower(want));
  if (at == std::string::npos) return std::nullopt;
  auto from = at + want.size();
  auto end = head.find("\r\n", from);
  std::string v = head.substr(from, end == std::string::npos ? std::string::npos : end - from);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

TEST_F(EngineRoutes, TheGlobeAndItsTag) {
  auto api = serve();
  // Nothing positioned yet: the empty globe.
  auto empty = api.call("GET", "/api/v1/globe");
  // An empty globe is a full answer with status 200, a null range and a version of its own. The
  // tag is that version in quotes.
  ASSERT_EQ(empty.status, 200) << empty.body.dump();
  EXPECT_EQ(empty.body["version"], "cbf29ce484222325");
  EXPECT_EQ(empty.body["range"], nullptr);
  EXPECT_EQ(header_of(empty, "ETag"), "\"cbf29ce484222325\"");

  // Two photos in Paris: the engine state's answer, byte for byte, its
  // version the tag.
  for (std::uint32_t i = 0; i < 2; ++i) {
    qor_library::index::PhotoRow r;
    r.hash = hash_of(10 + i);
    r.size = 10;
    r.source = 1;
    r.media = 1;
    r.mime = "image/jpeg";
    r.original_name = "IMG.jpg";
    r.capture_ms = kNow - 10 * kDay + i * 3600'000;
    r.capture_offset_min = 60;
    // Positions are degrees times ten million, so 488,566,000 is 48.8566 north. The second photo
    // lies 0.0001 degrees further north and was taken an hour later.
    r.lat_e7 = 488'566'000 + i * 1000;
    r.lon_e7 = 23'522'000;
    r.received_ms = 1;
    r.status = 1;
    ASSERT_TRUE(
        library->with_index([&](qor_library::index::Index& ix) { return ix.upsert_photo(r); }));
  }
  auto first = api.call("GET", "/api/v1/globe");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  // Asks the engine directly with no person chosen, as the request did. The route must pass on
  // that body and version without changing them.
  auto answer = engine->globe(std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(first.body, json::parse(*answer->body));
  EXPECT_EQ(first.body["version"], answer->version);
  EXPECT_NE(answer->version, "cbf29ce484222325");
  EXPECT_FALSE(first.body["range"].is_null());
  ASSERT_TRUE(first.body["journey"]["places"].is_array());
  EXPECT_FALSE(first.body["journey"]["places"].empty());
  const std::string tag(header_of(first, "ETag").value_or(""));
  EXPECT_EQ(tag, "\"" + answer->version + "\"");
  // Asking again with nothing changed gives the same tag; without that a page could not save
  // itself a download.
  EXPECT_EQ(header_of(api.call("GET", "/api/v1/globe"), "ETag"), tag);

  auto same = api.call("GET", "/api/v1/globe", "", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  // The short answer carries neither the tag nor a content type, since it has no body.
  EXPECT_FALSE(header_of(same, "ETag"));
  EXPECT_FALSE(header_of(same, "Content-Type"));
  // Only the exact tag in the first header counts.
  for (const std::string& sent : {std::string("*"), "W/" + tag, "\"x\", " + tag})
    EXPECT_EQ(api.call("GET", "/api/v1/globe", "", "If-None-Match: " + sent + "\r\n").status, 200)
        << sent;
  EXPECT_EQ(
      api.call("GET", "/api/v1/globe", "", "If-None-Match: \"x\"\r\nIf-None-Match: " + tag + "\r\n")
          .status,
      200);

  // An empty person is refused like a malformed one; it does not mean everybody. Leaving the
  // parameter out does.
  expect_field(api.call("GET", "/api/v1/globe?person="), "person", "not_allowed_characters");
  expect_field(api.call("GET", "/api/v1/globe?person=nope"), "person", "not_allowed_characters");
  auto xyz = api.call("GET", "/api/v1/globe?person=xyz");
  expect_field(xyz, "person", "not_allowed_characters");
  EXPECT_EQ(xyz.body["error"]["code"], "validation_failed");
  // Given twice, the first person counts.
  const std::string person = fmt::format("{}", family.person);
  EXPECT_EQ(api.call("GET", "/api/v1/globe?person=" + person + "&person=nope").status, 200);
  expect_field(api.call("GET", "/api/v1/globe?person=nope&person=" + person), "person",
               "not_allowed_characters");
}

TEST_F(EngineRoutes, AFailedTimesWriteKeepsTheTimesInMemory) {
  auto& log = qor_testkit::LogCapture::get();
  // The capture is shared by the whole test program, so messages from earlier tests have to go
  // before this one looks for its own.
  log.clear();
  // Set before the server starts, so that the very first list request already fails to write its
  // times and must still succeed.
  fail_times = true;
  auto api = serve();
  ASSERT_EQ(api.call("GET", "/api/v1/albums").status, 200);
  auto made = api.call("POST", "/api/v1/albums", create_body("A", {1}), "Idempotency-Key: f\r\n");
  ASSERT_EQ(made.status, 200) << made.body.dump();
  // At least one, because listing and making an album may each try to write the file.
  EXPECT_GE(log.with_message("albums-made.cbor could not be written").size(), 1u);
  // The new album is new all the same.
  auto list = api.call("GET", "/api/v1/albums?kind=hand");
  EXPECT_EQ(list.body["items"][0]["is_new"], true);
  // With no file there, the new mark seen above can only have come from memory.
  EXPECT_FALSE(
      std::filesystem::exists(qor_library::qordir::QorPaths(photos).cache / "albums-made.cbor"));
}

}  // namespace
}  // namespace qor_api::routes_albums

namespace qor_api::routes_albums {
namespace {

// Starts from an engine without a family, which EngineRoutes does not offer, so the test can
// install the role it wants.
class RoleRoutes : public qor_state::testing::StateTest {};

// Runs one server through two states. Without a family, changes are refused with 412; once a
// Mirror's record is installed they are refused with 403. Reading the rules works without a
// family, and neither state may add an entry.
TEST_F(RoleRoutes, NoFamilyOrAMirrorMakesNoAlbums) {
  auto engine = make();
  Served api([](server::Router& r) { add_routes(r); },
             server::AppState{engine, nullptr, nullptr, {}});
  const std::string body = json{{"hashes", {hash_of(1).text()}}, {"name", "A"}}.dump();
  auto none = api.call("POST", "/api/v1/albums", body, "Idempotency-Key: a\r\n");
  EXPECT_EQ(none.status, 412) << none.body.dump();
  // An empty body gets the same 412, so the family is looked for before the fields are.
  EXPECT_EQ(api.call("POST", "/api/v1/albums", "{}", "Idempotency-Key: z\r\n").status, 412);
  EXPECT_EQ(api.call("GET", "/api/v1/albums").status, 412);
  // The rules without a family: the trip rule's defaults, nothing to save
  // them in, and no condition rule to find.
  auto rules = api.call("GET", "/api/v1/rules");
  ASSERT_EQ(rules.status, 200) << rules.body.dump();
  ASSERT_EQ(rules.body["items"].size(), 1u);
  // A trip rule that was never saved has version 0, so that is what a page sends back with its
  // first save.
  EXPECT_EQ(rules.body["items"][0]["version"], 0);
  // The version sent is the current one, so the refusal is about the missing family and not about
  // a conflict.
  EXPECT_EQ(api.call("PUT", "/api/v1/rules/rule-trips", R"({"version":0,"settings":{}})").status,
            412);
  EXPECT_EQ(api.call("PUT", "/api/v1/rules/rule-x", R"({"version":1,"settings":{}})").status, 404);
  EXPECT_EQ(api.call("DELETE", "/api/v1/rules/rule-x").status, 404);

  // The running engine takes the library and the family while the server stays up, so the requests
  // below show that the role is looked up anew each time.
  engine->set_library(open_library("mirror"));
  qor_net::testfamily::TestFamily family;
  qor_net::shared::SharedRecord record(
      family.record_for(qor_net::testfamily::TestFamily::id(family.mirror)));
  engine->set_node_family(qor_state::camera::NodeFamily{record, family.mirror_keys});
  // Counts by walking the entries inside the read callback. The cast to void only keeps the
  // compiler from warning about the unused loop variable.
  auto entries = [&] {
    return record.read([](const qor_record::record::FamilyRecord& r) {
      std::size_t n = 0;
      for (const auto& e : r.all_entries()) {
        (void)e;
        ++n;
      }
      return n;
    });
  };
  const std::size_t count = entries();
  auto mirror = api.call("POST", "/api/v1/albums", body, "Idempotency-Key: b\r\n");
  EXPECT_EQ(mirror.status, 403) << mirror.body.dump();
  EXPECT_EQ(mirror.body["error"]["message"], "albums and rules are read-only on a Mirror");
  // Refused before the body is read: a bad body hears the same.
  auto bad =
      api.call("POST", "/api/v1/albums", R"({"name":"","hashes":[]})", "Idempotency-Key: c\r\n");
  EXPECT_EQ(bad.status, 403) << bad.body.dump();
  // Places and trip answers alike, with or without a body worth reading.
  const std::pair<std::string, std::string> edits[] = {
      {"/api/v1/no-place/assign", json{{"hashes", {hash_of(1).text()}}, {"clear", true}}.dump()},
      {"/api/v1/no-place/assign", "{}"},
      {"/api/v1/on-this-trip",
       json{{"album_id", "a"}, {"person_id", family.person.text()}, {"value", true}}.dump()},
      {"/api/v1/on-this-trip", "{}"},
      {"/api/v1/rules",
       json{{"settings", {{"name", "A"}, {"months", {7}}}}, {"type", "conditions"}}.dump()},
  };
  for (const auto& [path, edit] : edits) {
    // One key serves all these different bodies, and each still hears 403: the role decides before
    // a reused key could be reported.
    auto refused = api.call("POST", path, edit, "Idempotency-Key: e\r\n");
    EXPECT_EQ(refused.status, 403) << path << " " << refused.body.dump();
  }
  // Compared with the count taken just after the family was installed, so it covers every refused
  // request since then.
  EXPECT_EQ(entries(), count);
}

}  // namespace
}  // namespace qor_api::routes_albums
