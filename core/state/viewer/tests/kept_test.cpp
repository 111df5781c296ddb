// Keeping albums and photos on a Viewer over a real engine state and a real
// viewer.json, with a fixed album list in place of the computed one.

#include "qor/state/viewer/kept.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/state/engine/own_viewer.hpp"
#include "qor/state/viewer/kept_plan.hpp"
#include "qor/testkit/command.hpp"
#include "viewer_fixture.hpp"

namespace viewer_kept_test {
namespace {

namespace fs = std::filesystem;
namespace vw = qor_state::viewer;
using library_test::photo_row;
using library_test::reads::hash_of;
using nlohmann::json;
using qor_roles::viewer_kept::Kept;
using qor_state::AlbumRow;
using qor_state::AlbumSet;
using qor_state::SharedSet;
using viewer_fixture::error_of;

// Leaves the start time at its default, since these tests do not depend on the order of albums.
AlbumRow row(std::string id, std::string name, std::vector<qor_record::ids::Hash32> photos) {
  AlbumRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  for (const auto& h : photos) r.photos.emplace_back(h, false);
  return r;
}

// Holds a fixed list of two albums and the Viewer home over a real library. Tests call keep() with
// a request body and then compare the answer, the file's bytes and the loop's wake.
class KeptTest : public viewer_fixture::ViewerHomeTest {
 protected:
  void SetUp() override {
    ViewerHomeTest::SetUp();
    add_photo(photo_row(known, 1'700'000'000'000));
    auto s = std::make_shared<AlbumSet>();
    // Only the photo of "alb:two" is in the catalogue; the two hashes of "alb:new" are known to
    // the album list alone. The empty name gives one album without a title.
    s->rows = {row("alb:new", "Beach", {hash_of(1), hash_of(2)}), row("alb:two", "", {known})};
    // Lets a request that still uses "alb:old" reach the album now called "alb:new".
    s->moved = {{"alb:old", "alb:new"}};
    set = std::move(s);
    state = viewer();
    auto h = vw::viewer_home(*state);
    ASSERT_TRUE(h.has_value()) << error_of(h.error());
    home = std::move(*h);
  }

  vw::AlbumsOf albums() const {
    // Returns the set as it is at the call, so a test can swap the list between two answers.
    return [this]() -> std::expected<SharedSet, qor_api::errors::ApiError> { return set; };
  }
  // One helper for both directions: true keeps the named albums and photos, false lets them go.
  std::expected<json, qor_api::errors::ApiError> keep(const json& body, bool keeping = true) {
    return vw::viewer_keep_with(*home, body, keeping, albums());
  }
  // Gives the raw text, so that any rewrite with different bytes shows. A missing file reads as
  // "(none)", which no saved list can equal.
  std::string file() const {
    const auto p = qor_roles::viewer_kept::kept_path(*lib);
    return fs::exists(p) ? qor_testkit::read_file(p) : std::string("(none)");
  }
  // Keeps the order of the answer, so comparisons also check how the albums are sorted.
  std::vector<std::string> kept_ids(const json& answer) const {
    std::vector<std::string> out;
    for (const auto& a : answer["albums"]) out.push_back(a["id"]);
    return out;
  }

  const qor_record::ids::Hash32 known = hash_of(0x42);
  SharedSet set;
  std::shared_ptr<qor_state::EngineState> state;
  std::optional<vw::ViewerHome> home;
};

// Covers ids that name nothing, wrong JSON types and empty asks. Each one must give its exact
// refusal and leave the file as it was.
TEST_F(KeptTest, keeping_and_stopping_refuse_bad_asks_and_change_nothing_then) {
  // Seeds one kept album, so that "unchanged" is checked against a real file and not against a
  // missing one.
  ASSERT_TRUE(keep({{"albums", {"alb:two"}}}).has_value());
  struct Case {
    std::string name;
    json body;
    bool keeping;
    std::string want;  // the refusal
  };
  // A well-formed hash that is not in the catalogue, which separates "not found" from the
  // malformed "zz" below.
  const std::string unknown_photo = hash_of(0x99).text();
  // The first two cases mix known and unknown names: one bad name must refuse the whole ask, with
  // the known album not kept either.
  const std::vector<Case> cases = {
      {"an unknown album among known",
       {{"albums", {"alb:new", "nope"}}},
       true,
       "404 not_found no such album"},
      {"an unknown photo with a known album",
       {{"albums", {"alb:new"}}, {"photos", {unknown_photo}}},
       true,
       "404 not_found no such photo"},
      {"albums a text", {{"albums", "alb:new"}}, true, "422 validation_failed albums"},
      {"albums holding a number", {{"albums", {1}}}, true, "422 validation_failed albums"},
      {"albums nested", {{"albums", {{"alb:new"}}}}, true, "422 validation_failed albums"},
      {"an empty object", json::object(), true, "422 validation_failed albums"},
      {"no albums and no photos",
       {{"albums", json::array()}},
       false,
       "422 validation_failed albums"},
      {"a photo that is no hash", {{"photos", {"zz"}}}, true, "422 validation_failed photos"},
      {"photos a number", {{"photos", 5}}, false, "422 validation_failed photos"},
      {"a body that is an array", json::array({"alb:new"}), true, "422 validation_failed albums"},
  };
  const std::string before = file();
  // The seeding keep left a wake behind. It is taken here, or the last check would find that one
  // and fail.
  auto wake = home->live.wake();
  (void)wake.try_take();
  for (const auto& c : cases) {
    const auto got = keep(c.body, c.keeping);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(error_of(got.error()), c.want) << c.name;
    EXPECT_EQ(file(), before) << c.name;
  }
  // Checked once after the loop, which covers all the cases because a wake stays until it is
  // taken.
  EXPECT_FALSE(wake.try_take()) << "a refusal wakes nobody";
}

// Goes through keeping, a stop that matches nothing, and a real stop, all on one file. The earlier
// id must act on "alb:new" in both directions.
TEST_F(KeptTest, an_earlier_id_keeps_and_stops_the_album_it_became) {
  auto wake = home->live.wake();
  auto kept = keep({{"albums", {"alb:old"}}, {"photos", {known.text()}}});
  ASSERT_TRUE(kept.has_value()) << error_of(kept.error());
  EXPECT_TRUE(wake.try_take());
  // The answer and the list hold the current id, not the one that was asked for.
  EXPECT_EQ(kept_ids(*kept), std::vector<std::string>{"alb:new"});
  // Two photos in the album and no copy yet: keeping only records the wish, and fetching comes
  // later.
  EXPECT_EQ((*kept)["albums"][0], json({{"copies_here", 0},
                                        {"found", true},
                                        {"id", "alb:new"},
                                        {"name", "Beach"},
                                        {"photos", 2}}));
  EXPECT_EQ((*kept)["photos"], json({known.text()}));

  // An id never kept that names nothing: answered, nothing changes.
  const std::string before = file();
  // Stopping is more lenient than keeping, where an unknown id is refused with 404.
  auto same = keep({{"albums", {"never"}}}, false);
  ASSERT_TRUE(same.has_value()) << error_of(same.error());
  EXPECT_EQ(kept_ids(*same), std::vector<std::string>{"alb:new"});

  // Stopping by the earlier id stops the current album; photos need not be
  // known to be let go.
  auto stopped =
      keep({{"albums", {"alb:old"}}, {"photos", {known.text(), hash_of(7).text()}}}, false);
  ASSERT_TRUE(stopped.has_value()) << error_of(stopped.error());
  EXPECT_TRUE(kept_ids(*stopped).empty());
  EXPECT_EQ((*stopped)["photos"], json::array());
  // Equality with an empty list covers albums, photos and follows together, so no trace of the
  // earlier id may remain.
  EXPECT_EQ(Kept::load(*lib).value(), Kept{});
}

// Saves a list with three kinds of kept id directly, without going through keep(), then reads the
// answer twice: with a settled list and with a provisional one.
TEST_F(KeptTest, the_answer_shows_lost_provisional_and_following_albums) {
  Kept kept;
  kept.albums = {"alb:gone", "alb:new", "alb:old"};
  // An open follow: "alb:old" is still kept for its copies while "alb:new" stands for the album.
  kept.follow = {{"alb:old", "alb:new"}};
  ASSERT_TRUE(kept.save(*lib).has_value());

  auto answer = vw::viewer_kept_json_with(*home, albums());
  ASSERT_TRUE(answer.has_value()) << error_of(answer.error());
  // The old id that follows the new one is not listed.
  EXPECT_EQ(kept_ids(*answer), (std::vector<std::string>{"alb:gone", "alb:new"}));
  // A lost album is still listed, with a null name and no photos, so that it can be shown and let
  // go.
  EXPECT_EQ((*answer)["albums"][0], json({{"copies_here", 0},
                                          {"found", false},
                                          {"id", "alb:gone"},
                                          {"name", nullptr},
                                          {"photos", 0}}));
  // The default 20 GiB, written as a floating-point number.
  EXPECT_TRUE((*answer)["cache_limit_bytes"].is_number_float());
  // 20 × 1024³ is 21474836480. The text is checked too, because the trailing ".0" is lost when
  // numbers are compared by value.
  EXPECT_NE(answer->dump().find("\"cache_limit_bytes\":21474836480.0"), std::string::npos)
      << answer->dump();

  // While photos still arrive the list is provisional: every album counts
  // as found.
  auto provisional = std::make_shared<AlbumSet>(*set);
  // Works on a copy and swaps the pointer, since the shared set itself is not to be edited.
  provisional->arriving = true;
  set = provisional;
  answer = vw::viewer_kept_json_with(*home, albums());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["albums"][0]["found"], true);
  // Found does not mean named: the list has no row for "alb:gone", so its name stays null.
  EXPECT_EQ((*answer)["albums"][0]["name"], nullptr);
}

TEST_F(KeptTest, the_limit_of_kept_albums_takes_the_last_and_refuses_one_more) {
  Kept full;
  // Starts at 1 and stops before the limit, which leaves room for exactly one more id. "alb:two"
  // fills it, and "alb:new" is the one too many.
  for (std::size_t i = 1; i < qor_roles::viewer_kept::kKeptLimit; ++i)
    full.albums.insert("alb:" + std::to_string(i));
  ASSERT_TRUE(full.save(*lib).has_value());
  ASSERT_TRUE(keep({{"albums", {"alb:two"}}}).has_value());
  const std::string before = file();
  const auto got = keep({{"albums", {"alb:new"}}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(error_of(got.error()), "413 too_large too many kept albums");
  // The refused album must not push out or reorder anything already kept.
  EXPECT_EQ(file(), before);
}

// Each keep reads the list, adds one id and writes it back. Were two of these to overlap, the
// later write would drop the other's id and the count would fall below 150.
TEST_F(KeptTest, keeps_racing_on_three_threads_lose_nothing) {
  std::vector<AlbumRow> rows;
  for (int i = 0; i < 150; ++i) rows.push_back(row("alb:r" + std::to_string(i), "", {}));
  auto s = std::make_shared<AlbumSet>();
  s->rows = rows;
  set = std::move(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this, t] {
      // Thread t takes t, t + 3, t + 6 and so on: thread 0 has 0, 3, up to 147. Each has 50 ids
      // and no id is asked for twice.
      for (int i = t; i < 150; i += 3)
        EXPECT_TRUE(keep({{"albums", {"alb:r" + std::to_string(i)}}}).has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Kept::load(*lib).value().albums.size(), 150u);
}

// Adds a planner that may itself save the list between two keeps. A plan working from an old list
// could undo a keep, which the final count would show.
TEST_F(KeptTest, keeps_racing_plans_and_follows_lose_no_kept_id) {
  std::vector<AlbumRow> rows;
  for (int i = 0; i < 150; ++i) rows.push_back(row("alb:r" + std::to_string(i), "", {known}));
  auto s = std::make_shared<AlbumSet>();
  s->rows = rows;
  // "alb:gone" is never kept, so the follow has a move to look at but no id to add to the 150.
  s->moved = {{"alb:gone", "alb:r0"}};
  set = std::move(s);
  std::atomic<bool> done{false};
  // Plans and follows read and write the same file under the same lock.
  std::thread planner([this, &done] {
    // Loops until the keepers are finished, so plans and follows run beside them the whole time.
    // The set is fixed before any thread starts and is only read from then on.
    while (!done) {
      EXPECT_TRUE(vw::viewer_kept_plan_with(*home, albums()).has_value());
      EXPECT_TRUE(vw::viewer_follow_moved(*home, *set).has_value());
    }
  });
  std::vector<std::thread> keepers;
  for (int t = 0; t < 2; ++t) {
    keepers.emplace_back([this, t] {
      for (int i = t; i < 150; i += 2)
        EXPECT_TRUE(keep({{"albums", {"alb:r" + std::to_string(i)}}}).has_value());
    });
  }
  for (auto& t : keepers) t.join();
  // Set after the keepers have joined; the planner would otherwise never leave its loop and the
  // join would hang.
  done = true;
  planner.join();
  // Counts with jq, outside the program's own reader, so the file must also be valid JSON. The
  // test needs jq on the computer.
  const auto counted = qor_testkit::run_command(
      "jq -r '.albums | length' '" + qor_roles::viewer_kept::kept_path(*lib).string() + "'");
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out, "150\n");
}

// A Viewer whose library's writes of the kept list fail while `failing`.
class KeptSaveTest : public viewer_fixture::ViewerHomeTest {
 protected:
  void SetUp() override {
    ViewerHomeTest::SetUp();
    // The library opened by the base fixture is let go first, as it is opened again below with the
    // failing write in place.
    lib.reset();
    auto c = config();
    c.seams.warm_readers = false;
    // Fails the write step alone, and only for names that contain "viewer.json", which also
    // matches a longer name built around it. Other files and steps go through, so the catalogue
    // keeps working.
    c.seams.files = [this](std::string_view step, const fs::path& file) -> std::error_code {
      if (step != "write" || !failing) return {};
      if (file.filename().string().find("viewer.json") == std::string::npos) return {};
      return std::make_error_code(std::errc::io_error);
    };
    auto opened = open(std::move(c));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
    // Both photos go in after the reopening and before any failure is switched on.
    for (const auto& h : {first, second}) add_photo(photo_row(h, 1'700'000'000'000));
    state = viewer();
  }
  std::string file() const {
    const auto p = qor_roles::viewer_kept::kept_path(*lib);
    return fs::exists(p) ? qor_testkit::read_file(p) : std::string("(none)");
  }

  const qor_record::ids::Hash32 first = hash_of(0x51), second = hash_of(0x52);
  std::atomic<bool> failing{false};
  std::shared_ptr<qor_state::EngineState> state;
};

// Keeps one photo, then lets a keep and a letting go both fail at the write. Neither may change
// the file or wake the loop, as the loop would find nothing new.
TEST_F(KeptSaveTest, a_failing_save_answers_its_error_and_leaves_the_file_and_the_loop_alone) {
  ASSERT_TRUE(vw::viewer_keep(*state, json{{"photos", {first.text()}}}, true).has_value());
  const std::string before = file();
  ASSERT_NE(before, "(none)");
  auto wake = qor_state::online::own_viewer(*state).wake();
  (void)wake.try_take();

  failing = true;
  for (const bool keeping : {true, false}) {
    // Keeping takes the photo not yet kept and letting go takes the kept one, so both asks are
    // real changes that have to be written.
    const auto& photo = keeping ? second : first;
    const auto got = vw::viewer_keep(*state, json{{"photos", {photo.text()}}}, keeping);
    ASSERT_FALSE(got.has_value()) << (keeping ? "keeping" : "letting go");
    EXPECT_EQ(got.error().status(), 500) << error_of(got.error());
    EXPECT_EQ(file(), before);
  }
  EXPECT_FALSE(wake.try_take()) << "a save that failed woke the loop";

  // Once writes work again the same ask goes through.
  failing = false;
  ASSERT_TRUE(vw::viewer_keep(*state, json{{"photos", {second.text()}}}, true).has_value());
  // Two photos: the second was added now, and the first is still there because letting it go had
  // failed.
  EXPECT_EQ(Kept::load(*lib).value().photos.size(), 2u);
  EXPECT_TRUE(wake.try_take());
}

}  // namespace
}  // namespace viewer_kept_test
