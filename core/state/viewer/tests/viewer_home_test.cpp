// This computer as a Viewer over a real engine state: a Viewer library in a
// temporary folder with its cache of opened originals, the family record of
// a test family, and the node's parts put in place for one of its computers.

#include "qor/state/viewer/viewer_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/roles/carry/carriers.hpp"
#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/state/engine/own_carriers.hpp"
#include "qor/state/engine/own_viewer.hpp"
#include "qor/state/viewer/kept.hpp"
#include "qor/testkit/files.hpp"
#include "viewer_fixture.hpp"

namespace viewer_home_test {
namespace {

namespace fs = std::filesystem;
namespace vw = qor_state::viewer;
using library_test::reads::hash_of;
using nlohmann::json;
using qor_api::errors::ApiError;
using qor_net::testfamily::TestFamily;
using qor_roles::viewer_kept::Kept;
using qor_state::EngineState;
using viewer_fixture::error_of;
using viewer_fixture::ViewerHomeTest;

using Op = std::function<std::optional<ApiError>(EngineState&)>;
// Reduces any result to its error or nothing, so that operations with different answers fit the
// one signature Op.
template <class R>
std::optional<ApiError> refusal(const std::expected<R, ApiError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Runs every operation on every computer that is no Viewer and compares the full refusal, so
// status, code and message are all fixed. The Viewer comes last, to show that the refusals depend
// on the role.
TEST_F(ViewerHomeTest, every_viewer_operation_answers_only_on_a_viewer) {
  const std::vector<std::pair<std::string, Op>> ops = {
      {"state", [](EngineState& s) { return refusal(vw::viewer_state(s)); }},
      {"sync_now", [](EngineState& s) { return refusal(vw::viewer_sync_now(s)); }},
      {"clear_cache", [](EngineState& s) { return refusal(vw::viewer_clear_cache(s)); }},
      {"kept", [](EngineState& s) { return refusal(vw::viewer_kept_json(s)); }},
      {"keep",
       [](EngineState& s) {
         // The id "x" names no album, but the role is checked first, so the expected refusal is
         // the same as for the other operations.
         return refusal(vw::viewer_keep(s, json{{"albums", {"x"}}}, true));
       }},
  };
  const std::string not_a_viewer = "403 role_not_allowed this computer is not a Viewer";
  const std::string no_family = "412 precondition_failed no family yet: finish first start";
  struct Case {
    std::string computer;
    std::shared_ptr<EngineState> state;
    std::string want;
  };
  // A missing library and a missing node give the same answer, although viewer_home asks for the
  // library first.
  const std::vector<Case> cases = {
      {"no library", engine(std::nullopt, false), no_family},
      {"no node", engine(std::nullopt), no_family},
      {"Photo home", engine(TestFamily::id(f.home)), not_a_viewer},
      {"Mirror", engine(TestFamily::id(f.mirror)), not_a_viewer},
  };
  for (const auto& c : cases) {
    for (const auto& [name, op] : ops) {
      const auto got = op(*c.state);
      // An operation that wrongly succeeds yields an empty text, so the mismatch names the
      // computer and the operation.
      EXPECT_EQ(got ? error_of(*got) : "", c.want) << c.computer << ", " << name;
    }
  }
  // On the Viewer the three that need no album list answer.
  const auto state = viewer();
  for (const auto& [name, op] : ops) {
    // These two would compute the real album list, which this fixture does not prepare.
    if (name == "kept" || name == "keep") continue;
    const auto got = op(*state);
    EXPECT_FALSE(got.has_value()) << name << ": " << error_of(*got);
  }
}

TEST_F(ViewerHomeTest, the_state_is_the_live_answer_and_a_damaged_kept_list_is_its_error) {
  const auto state = viewer();
  // Writes through the same shared live state that viewer_state reads, so the answer must show
  // both values.
  qor_state::online::own_viewer(*state).set([](auto& l) {
    l.state = "up_to_date";
    l.passes = 3;
  });
  auto answer = vw::viewer_state(*state);
  ASSERT_TRUE(answer.has_value()) << error_of(answer.error());
  EXPECT_EQ((*answer)["state"], "up_to_date");
  EXPECT_EQ((*answer)["passes"], 3);

  // A kept list of another version is refused and never written over.
  const fs::path file = qor_roles::viewer_kept::kept_path(*lib);
  fs::create_directories(file.parent_path());
  qor_testkit::write_file(file, R"({"v":2,"albums":[],"photos":[]})");
  const auto load_error = Kept::load(*lib);
  ASSERT_FALSE(load_error.has_value());
  // Takes the expected text from the loader itself: the test fixes that the error is passed on,
  // not how it is worded.
  const std::string want = error_of(ApiError::from(load_error.error()));
  // Clearing the cache must refuse as well, because an unreadable list cannot say which photos are
  // kept.
  for (const auto& refused :
       {refusal(vw::viewer_state(*state)), refusal(vw::viewer_clear_cache(*state))}) {
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(error_of(*refused), want);
  }
  EXPECT_EQ(qor_testkit::read_file(file), R"({"v":2,"albums":[],"photos":[]})");
}

// A wake is a flag and not a counter: three asks before the loop looks lead to one pass, not
// three.
TEST_F(ViewerHomeTest, sync_now_leaves_one_wake_however_often_it_is_asked) {
  const auto state = viewer();
  auto wake = qor_state::online::own_viewer(*state).wake();
  // Nothing may be pending at the start, or the first take below would prove nothing.
  EXPECT_FALSE(wake.try_take());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vw::viewer_sync_now(*state).has_value());
  EXPECT_TRUE(wake.try_take());
  EXPECT_FALSE(wake.try_take());
}

// Listing is open to two roles and taking to one, so each computer has two expected texts. An
// empty text means that the request succeeds.
TEST_F(ViewerHomeTest, carried_photos_answer_on_the_photo_home_and_a_viewer_only) {
  const std::string no_family = "412 precondition_failed no family yet: finish first start";
  const std::string no_carry = "403 role_not_allowed " + std::string(vw::kNoCarry);
  const std::string no_take = "403 role_not_allowed " + std::string(vw::kNoTake);
  struct Case {
    std::string computer;
    std::shared_ptr<EngineState> state;
    std::string list, take;
  };
  const std::vector<Case> cases = {
      {"no library", engine(std::nullopt, false), no_family, no_family},
      {"no node", engine(std::nullopt), no_family, no_family},
      {"Mirror", engine(TestFamily::id(f.mirror)), no_carry, no_take},
      {"Viewer", viewer(), "", no_take},
      {"Photo home", engine(TestFamily::id(f.home)), "", ""},
  };
  for (const auto& c : cases) {
    const auto list = vw::carry_list(*c.state);
    EXPECT_EQ(list ? "" : error_of(list.error()), c.list) << c.computer;
    const auto take = vw::carry_take_now(*c.state);
    EXPECT_EQ(take ? "" : error_of(take.error()), c.take) << c.computer;
  }

  // The Viewer lists what it carries, the Photo home whom it took from.
  const auto carried = vw::carry_list(*viewer());
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->at("photos"), json::array());
  const auto home = engine(TestFamily::id(f.home));
  // The whole object is compared, as a Photo home that has taken nothing yet still names its role
  // and gives an empty list.
  EXPECT_EQ(vw::carry_list(*home), (json{{"role", "photo_home"}, {"viewers", json::array()}}));

  // Take-now wakes the Photo home's own pulls once, however often asked.
  auto wake = qor_state::online::own_carriers(*home).wake();
  EXPECT_FALSE(wake.try_take());
  // The asks only set the wake. No loop runs in this test, so the wake is still there to be taken.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vw::carry_take_now(*home).has_value());
  EXPECT_TRUE(wake.try_take());
  EXPECT_FALSE(wake.try_take());
}

// Puts three files in the cache: a kept single photo, one that stands for a kept album's photo,
// and one merely opened. Only the first may survive.
TEST_F(ViewerHomeTest, clearing_the_cache_spares_only_the_kept_single_photos) {
  const auto state = viewer();
  auto empty = vw::viewer_clear_cache(*state);
  ASSERT_TRUE(empty.has_value()) << error_of(empty.error());
  // An empty cache is a success with zero counts, not an error.
  EXPECT_EQ(*empty, json({{"bytes", 0}, {"removed", 0}}));

  const auto kept_photo = hash_of(0x11);
  const auto album_photo = hash_of(0x22);
  const auto opened = hash_of(0x33);
  // The sizes 100, 200 and 300 differ, so the total of freed bytes tells which files went.
  const fs::path kept_file = put_cached(kept_photo, "kept.jpg", 100);
  const fs::path album_file = put_cached(album_photo, "album.jpg", 200);
  const fs::path opened_file = put_cached(opened, "opened.jpg", 300);
  Kept kept;
  kept.photos.insert(kept_photo.text());
  // A kept album's photos live in their album folder, not in the cache.
  kept.albums.insert("alb:1");
  ASSERT_TRUE(kept.save(*lib).has_value());

  auto cleared = vw::viewer_clear_cache(*state);
  ASSERT_TRUE(cleared.has_value()) << error_of(cleared.error());
  // 200 + 300 = 500 bytes in two files; the 100 bytes of the kept photo are not counted.
  EXPECT_EQ(*cleared, json({{"bytes", 500}, {"removed", 2}}));
  EXPECT_TRUE(fs::exists(kept_file));
  // The file goes although "alb:1" is kept, since only single photos protect a cached file.
  EXPECT_FALSE(fs::exists(album_file));
  EXPECT_FALSE(fs::exists(opened_file));
}

}  // namespace
}  // namespace viewer_home_test
