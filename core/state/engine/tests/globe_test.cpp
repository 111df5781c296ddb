/*
 * Checks the globe answer of a state over a scanned library, with photos written straight into its
 * index as rows. The tests ask for the globe, then compare its version, body and place map with
 * one another and with the index. An answer is current only until the index moves, while its
 * version depends on the placed photos alone, so an unrelated index change leads back to the same
 * body. The last two tests cover how many answers are kept and the background watch that builds
 * one unasked.
 */
#include <gtest/gtest.h>

#include <set>

#include "qor/async/runtime.hpp"
#include "qor/state/engine/globe.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

namespace ix = qor_library::index;
using nlohmann::json;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

// The number fills the whole hash, so it is the photo's identity: rows meant as different photos
// need different numbers. Leaving out the offset gives 60 minutes; passing nullopt gives a photo
// with no offset at all.
ix::PhotoRow row(std::uint8_t n, std::optional<std::int64_t> capture, std::optional<double> lat,
                 std::optional<double> lng, std::optional<std::int32_t> offset = 60) {
  ix::PhotoRow r;
  r.hash.bytes.fill(n);
  r.size = 100;
  r.media = 1;
  r.original_name = "p.jpg";
  r.capture_ms = capture;
  r.capture_offset_min = offset;
  // Degrees are kept as whole ten-millionths, so 48.8566 becomes 488566000. Rounding matters
  // because the product of two doubles may fall just short of the whole number.
  if (lat) r.lat_e7 = std::llround(*lat * 1e7);
  if (lng) r.lon_e7 = std::llround(*lng * 1e7);
  r.status = ix::photo_status::kHere;
  return r;
}

class Globe : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    state = make();
    auto lib = person_library();
    ASSERT_TRUE(lib.scan(qor_library::scan::Scope::all()));
    state->set_library(std::move(lib));
  }
  void add(std::initializer_list<ix::PhotoRow> rows) {
    // The ASSERT returns from the lambda only: a failed row skips the rows after it and marks the
    // test failed, but the test body still runs on.
    state->library()->with_index([&](ix::Index& i) {
      for (const auto& r : rows) ASSERT_TRUE(i.upsert_photo(r));
    });
  }
  std::shared_ptr<EngineState> state;
};

constexpr std::int64_t kJuly2024 = 1'720'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

TEST_F(Globe, NothingOnTheGlobe) {
  // Not on it: no time, a time of 0 or before 1970, a latitude alone.
  add({row(1, std::nullopt, 48.85, 2.35), row(2, 0, 48.85, 2.35), row(3, -5, 48.85, 2.35),
       row(4, kJuly2024, 48.85, std::nullopt)});
  auto answer = state->globe(std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message();
  // With no photo to feed in, the hash stays at its FNV-1a starting value, the same h the Python
  // script further down begins with.
  EXPECT_EQ(answer->version, "cbf29ce484222325");
  const json body = json::parse(*answer->body);
  EXPECT_EQ(body["version"], "cbf29ce484222325");
  EXPECT_TRUE(body["range"].is_null());
  auto bad = state->globe("xyz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status(), 422);
  // Missing details turn into a JSON null here, so they fail the comparison instead of being read
  // from an empty optional.
  EXPECT_EQ(bad.error().details().value_or(nullptr),
            (json{{"fields", {{{"field", "person"}, {"problem", "not_allowed_characters"}}}}}));
}

TEST_F(Globe, PlacesPhotosAndTheVersion) {
  // Rows 1, 2 and 4 lie in one city and row 3 in another, without an offset, so that the version
  // is also checked for a photo lacking one.
  add({row(1, kJuly2024, 48.8566, 2.3522), row(2, kJuly2024 + kDay, 48.8570, 2.3530),
       row(3, kJuly2024 + 10 * kDay, 43.2965, 5.3698, std::nullopt),
       row(4, kJuly2024 + 30 * kDay, 48.8566, 2.3522)});
  auto answer = state->globe(std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message();
  const json body = json::parse(*answer->body);
  ASSERT_TRUE(body["journey"]["places"].is_array());
  ASSERT_FALSE(answer->places->empty());
  EXPECT_EQ(*answer->places, qor_state::globe::place_map(body));
  std::size_t placed = 0;
  for (const auto& place : body["journey"]["places"]) {
    ASSERT_TRUE(place["id"].is_string());
    auto photos = state->photos_in_place_id(place["id"].get<std::string>());
    ASSERT_TRUE(photos);
    EXPECT_EQ(photos->size(), place["photos"].size());
    placed += photos->size();
  }
  EXPECT_EQ(placed, 4u);
  // A well-formed id that no place has gives an empty list, not an error.
  EXPECT_EQ(state->photos_in_place_id("p000000000000")->size(), 0u);

  // The version by an independent reading of the index.
  const std::string db = state->library()->index_path().string();
  // The order is part of the version: status 1, then 3, then 2, each newest first with the hash
  // breaking ties. Numbers go in as signed little-endian, eight bytes each and four for the
  // offset, where a missing one counts as -2147483648. A change to any of this in the engine must
  // be made here too.
  const auto py = qor_testkit::run_command(
      "python3 -c 'import sqlite3,sys\n"
      "c=sqlite3.connect(sys.argv[1])\n"
      "h=0xcbf29ce484222325\n"
      "def feed(b):\n"
      "  global h\n"
      "  for x in b: h=((h^x)*0x100000001b3)&0xffffffffffffffff\n"
      "for s in (1,3,2):\n"
      "  for r in c.execute(\"SELECT hash,capture_ms,lat_e7,lon_e7,capture_offset_min FROM photos "
      "WHERE status=? AND capture_ms>0 AND lat_e7 IS NOT NULL AND lon_e7 IS NOT NULL "
      "ORDER BY capture_ms DESC, hash DESC\",(s,)):\n"
      "    feed(r[0]); feed(r[1].to_bytes(8,\"little\",signed=True)); "
      "feed(r[2].to_bytes(8,\"little\",signed=True)); "
      "feed(r[3].to_bytes(8,\"little\",signed=True))\n"
      "    feed((r[4] if r[4] is not None else -2147483648).to_bytes(4,\"little\",signed=True))\n"
      "print(\"%016x\" % h)' " +
      db);
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, answer->version + "\n");

  // jq lists exactly the place map's ids, none twice.
  if (qor_testkit::have_tool("/usr/bin/jq")) {
    const auto file = state->library()->paths().cache / "globe-check.json";
    qor_testkit::write_file(file, *answer->body);
    const auto jq = qor_testkit::run_command("jq -c '[.journey.places[].id]' " + file.string());
    ASSERT_EQ(jq.status, 0) << jq.err;
    std::set<std::string> listed;
    for (const auto& id : json::parse(jq.out)) listed.insert(id.get<std::string>());
    std::set<std::string> keys;
    for (const auto& [id, photos] : *answer->places) keys.insert(id);
    EXPECT_EQ(listed, keys);
    EXPECT_EQ(json::parse(jq.out).size(), keys.size());  // no id twice
  }

  // A new preview moves the index, not the globe: the same body.
  state->library()->with_index([&](ix::Index& i) {
    ASSERT_TRUE(i.upsert_preview({row(1, 0, 0, 0).hash, 320, 100, 1, 1}));
  });
  // The star takes off the outer result, so this looks at the kept answer itself, which the index
  // change has made stale.
  EXPECT_FALSE(*state->globe_current(std::nullopt));
  auto again = state->globe(std::nullopt);
  ASSERT_TRUE(again);
  // These are the handles, not the texts: the version came out equal, so the earlier body is
  // handed out again.
  EXPECT_EQ(again->body, answer->body);
  EXPECT_TRUE(*state->globe_current(std::nullopt));
}

TEST_F(Globe, AtMostFourAnswersKept) {
  add({row(1, kJuly2024, 48.8566, 2.3522)});
  std::vector<std::optional<PersonId>> people{std::nullopt};
  for (std::uint8_t n = 1; n <= 4; ++n) {
    PersonId p;
    p.bytes.fill(n);
    people.push_back(p);
  }
  // Five answers are made, one for everybody and four for single persons. The first made is the
  // one that has to go.
  for (const auto& p : people) ASSERT_TRUE(state->globe_make(p));
  EXPECT_FALSE(*state->globe_current(people[0]));
  for (std::size_t i = 1; i < people.size(); ++i) EXPECT_TRUE(*state->globe_current(people[i]));
}

TEST_F(Globe, TheWatchBuildsOnceTheIndexIsQuiet) {
  add({row(1, kJuly2024, 48.8566, 2.3522)});
  qor_async::Runtime rt{{.workers = 1}};
  auto task = rt.spawn(state->watch_globe(std::chrono::seconds(2)));
  // Ticks run on the test's clock; each is moved past until a build shows.
  bool built = false;
  // Gives up after 4000 rounds of 5 ms, about 20 seconds of real time, so a watch that never
  // builds fails the test instead of hanging it.
  for (int i = 0; i < 4000 && !built; ++i) {
    clock->advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    built = state->globe_current(std::nullopt)->has_value();
  }
  EXPECT_TRUE(built);
  // The task holds no strong handle: dropping the state ends it.
  std::weak_ptr<EngineState> weak = state;
  // The clock must keep moving after this, since the task notices that the state is gone only when
  // a tick wakes it.
  state.reset();
  for (int i = 0; i < 4000 && !task.is_finished(); ++i) {
    clock->advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qor_state::testing
