// The kept-albums step over a real Viewer library (kept copies as files
// under "Albums" with their link rows, the removal guard's real file) with
// a scripted Photo home and a fixed plan: what it dials, what it removes
// within the guard and the cap, and what it leaves in the live state.

#include "qor/roles/viewer/kept_albums.hpp"
#include "qor/roles/viewer/kept_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/roles/viewer_kept/plan.hpp"
#include "qor/testkit/files.hpp"
#include "reads_fixture.hpp"

namespace kept_albums_test {
namespace {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
using namespace qor_roles::viewer;
using library_test::photo_row;
using library_test::reads::hash_of;
using qor_roles::viewer_kept::KeptRound;
using qor_roles::viewer_kept::KeptWant;

// The Photo home as the test scripts it, one session per dial.
struct Home {
  // Raised by the dial function, so a dial counts even if its session is never used.
  int dials = 0;
  // One entry for each pull, so its length also tells how many pulls were made.
  std::vector<std::vector<std::string>> albums_asked;
  std::vector<std::vector<Hash32>> confirms;
  PullReport pulled;
  // When set, a pull fails with it after its albums are recorded and reports no progress.
  std::optional<PullError> pull_error;
  // The photos this home will confirm; a hash outside the set is left out of the answer.
  std::set<Hash32> held;
};

// Sessions share one Home, so what they record outlives them and a script changed between steps
// applies to the next dial.
class Session final : public KeptSession {
 public:
  explicit Session(std::shared_ptr<Home> home) : home_(std::move(home)) {}
  asio::awaitable<std::expected<PullReport, PullError>> pull_kept(
      std::vector<KeptWant>, std::vector<std::string> albums,
      qor_transfer::replica::Progress progress) override {
    home_->albums_asked.push_back(std::move(albums));
    if (home_->pull_error) co_return std::unexpected(*home_->pull_error);
    // Progress sees the same report that is then returned, as a pull with a single step would
    // give.
    if (progress) (*progress)(home_->pulled);
    co_return home_->pulled;
  }
  asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_held(
      std::vector<Hash32> hashes) override {
    home_->confirms.push_back(hashes);
    std::set<Hash32> out;
    // The answer is the part of the question that is held: asked for four hashes with three held,
    // it returns three.
    for (const auto& h : hashes)
      if (home_->held.contains(h)) out.insert(h);
    co_return out;
  }

 private:
  std::shared_ptr<Home> home_;
};

// Hands out whatever `plan` holds at the moment of the call, so a test sets it before each step.
// Left alone, it says that nothing is kept.
class Planner final : public ViewerEngine {
 public:
  void photos_arrived() override {}
  std::expected<std::optional<KeptRound>, qor_api::errors::ApiError> viewer_kept_plan() override {
    return plan;
  }
  std::expected<std::optional<KeptRound>, qor_api::errors::ApiError> plan = std::nullopt;
};

class KeptAlbumsTest : public library_test::ViewerReadsTest {
 protected:
  KeptDial dial() {
    // The lambda holds its own shared pointer to the home, so it does not depend on the fixture's
    // member.
    return
        [home = home]() -> asio::awaitable<std::expected<std::unique_ptr<KeptSession>, PullError>> {
          ++home->dials;
          co_return std::make_unique<Session>(home);
        };
  }
  // Runs one whole kept-albums step to its end. The outer result tells whether the run itself came
  // through; the inner one, which is returned, is the step's own answer or error.
  std::expected<bool, PullError> step() {
    auto r = rt.block_on(kept_albums(env, *lib, planner, dial()));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  // `n` kept copies of album "alb:a": link rows all, files and file rows
  // only for the first `files`.
  std::vector<std::pair<std::string, Hash32>> copies(std::uint32_t n, std::uint32_t files) {
    std::vector<std::pair<std::string, Hash32>> out;
    fs::create_directories(lib->folder() / "Albums/A");
    write([&](ix::Index& tx) -> qor_library::core::Result<void> {
      for (std::uint32_t i = 0; i < n; ++i) {
        // A copy is removed only while it still is its photo.
        const std::string bytes = "copy " + std::to_string(i);
        // The hash is taken from the very bytes written to the file, so each copy counts as
        // unchanged until a test overwrites it.
        const Hash32 h = qor_record::crypto::blake3_256(bytes);
        const std::string rel = "Albums/A/" + std::to_string(i) + ".jpg";
        if (i < files) {
          qor_testkit::write_file(lib->folder() / rel, bytes);
          auto f = file_row(h, rel, ix::file_state::kPresent, ix::file_area::kAlbums);
          f.size = bytes.size();
          if (auto id = tx.insert_file(f); !id) return std::unexpected(id.error());
        }
        // Written for every copy, with or without a file. These links are how a large library is
        // stood in for cheaply: copies(10000, 450) gives 10000 links but writes only 450 files.
        if (auto l = tx.insert_album_link({"alb:a", h, rel}); !l) return l;
        out.emplace_back("alb:a", h);
      }
      return {};
    });
    return out;
  }
  // Drops the album ids, giving the set form used both for what the home holds and for what
  // remove_unwanted takes as confirmed.
  std::set<Hash32> hashes(const std::vector<std::pair<std::string, Hash32>>& c) {
    std::set<Hash32> out;
    for (const auto& [a, h] : c) out.insert(h);
    return out;
  }

  qor_async::Runtime rt{{.workers = 1}};
  std::shared_ptr<Home> home = std::make_shared<Home>();
  std::shared_ptr<Planner> planner = std::make_shared<Planner>();
  ViewerEnv env{ViewerLive{}, std::make_shared<qor_api::events::EventBus>(clock), clock, {}, {}};
};

TEST_F(KeptAlbumsTest, with_nothing_to_bring_or_remove_nobody_is_dialled) {
  PullReport old;
  old.asked = 9;
  // Leftovers of an earlier round: the report and the waiting count must be cleared by the step
  // even though no home is asked, while the state must stay as it is.
  env.live.set([&](Live& l) {
    l.kept_report = old;
    l.state = "up_to_date";
    l.copies_waiting = 4;
  });
  struct Case {
    std::string name;
    std::optional<KeptRound> plan;
    bool want;
  };
  KeptRound in_place;
  in_place.kept.albums = {"alb:a"};
  in_place.plan.present = 3;
  KeptRound uncatalogued = in_place;
  // Two photos are missing from the catalogue, yet there is nothing to ask for: still no dial, but
  // the step answers false because the kept albums are not whole.
  uncatalogued.plan.missing = 2;
  for (const auto& c : std::vector<Case>{{"nothing kept", std::nullopt, true},
                                         {"every copy in place", in_place, true},
                                         {"photos the catalogue lacks", uncatalogued, false}}) {
    planner->plan = c.plan;
    EXPECT_EQ(step(), c.want) << c.name;
    EXPECT_EQ(home->dials, 0) << c.name;
    EXPECT_EQ(env.live.live().kept_report, PullReport{}) << c.name;
    EXPECT_EQ(env.live.live().state, "up_to_date") << c.name;
  }
  EXPECT_EQ(env.live.live().copies_waiting, 0u);
}

TEST_F(KeptAlbumsTest, a_refused_plan_is_a_library_error_and_changes_nothing) {
  planner->plan =
      std::unexpected(qor_api::errors::ApiError::role_not_allowed("this computer is not a Viewer"));
  // The whole live state is compared afterwards, so a refused plan may not even clear the old
  // report.
  const Live before = env.live.live();
  const auto out = step();
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("this computer is not a Viewer"), std::string::npos)
      << out.error().message();
  EXPECT_EQ(env.live.live(), before);
}

TEST_F(KeptAlbumsTest, a_full_disk_still_removes_and_an_unconfirmed_copy_waits) {
  const auto kept = copies(4, 4);
  KeptRound round;
  round.kept.albums = {"alb:b", "alb:c"};
  KeptWant want;
  want.hash = hash_of(0xEE);
  want.name = "x.jpg";
  round.plan.wants = {want};
  // All four copies are unwanted, but only those the home confirms may go: three are removed and
  // one waits.
  round.unwanted = kept;
  planner->plan = round;
  home->pulled.disk_full = true;
  home->pulled.complete = false;
  // The home holds three of the four photos.
  home->held = {kept[0].second, kept[1].second, kept[2].second};

  EXPECT_EQ(step(), false);
  // One dial for the pull and one for the confirmation, each on its own session.
  EXPECT_EQ(home->dials, 2);
  EXPECT_EQ(home->albums_asked, (std::vector<std::vector<std::string>>{{"alb:b", "alb:c"}}));
  const Live l = env.live.live();
  EXPECT_EQ(l.state, "disk_full");
  EXPECT_EQ(l.reason, "disk_full");
  EXPECT_EQ(l.kept_report, home->pulled);
  EXPECT_EQ(l.copies_removed, 3u);
  EXPECT_EQ(l.copies_waiting, 1u);
  EXPECT_TRUE(fs::exists(lib->folder() / "Albums/A/3.jpg"));
  EXPECT_FALSE(fs::exists(lib->folder() / "Albums/A/0.jpg"));

  // A home that confirms none: nothing goes, all wait.
  home->held.clear();
  // The pull is still marked incomplete, so the step answers false with or without the full disk.
  home->pulled.disk_full = false;
  round.unwanted = {kept[3]};
  planner->plan = round;
  EXPECT_EQ(step(), false);
  EXPECT_EQ(env.live.live().copies_waiting, 1u);
  EXPECT_TRUE(fs::exists(lib->folder() / "Albums/A/3.jpg"));
}

// `kept` is the number of links and `unwanted` how many of the first of them should go. In `want`
// the values are whether the guard blocked, the count of the batch, and how many are left for a
// later round.
struct RemovalCase {
  std::string name;
  std::uint32_t kept;
  std::uint32_t unwanted;
  bool approve;
  Removal want;
};

class GuardAndCap : public KeptAlbumsTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(GuardAndCap, bound_what_one_round_removes) {
  const RemovalCase& c = GetParam();
  // Files are made only for the unwanted copies, the only ones removal has to touch.
  const auto all = copies(c.kept, c.unwanted);
  const std::vector<std::pair<std::string, Hash32>> unwanted(all.begin(), all.begin() + c.unwanted);
  const auto guard = qor_roles::viewer_kept::removal_guard(*lib);
  if (c.approve) {
    // A trip (over 500 in an hour) resolved by the person opens an
    // approval for its batch.
    auto tripped = guard.check(clock->wall_ms(), 600, c.kept, {});
    ASSERT_TRUE(tripped.has_value() && !tripped->proceed());
    ASSERT_TRUE(guard.resolve(clock->wall_ms(), true).has_value());
  }
  // Every unwanted copy is passed as confirmed, so only the guard and the cap can hold one back.
  auto got = remove_unwanted(*lib, unwanted, hashes(unwanted), clock->wall_ms());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.want);
  // The guard's stored trip must agree with the result: it stands after a blocked batch, and is
  // gone in the approved case, where it was resolved.
  EXPECT_EQ(guard.triggered().has_value(), c.want.blocked);
}

// The cap does not grow in step with the library: 50 for 1000 copies, but 200 for 10000, so 450
// unwanted leave 250. The blocked case still carries its 30 as the count, though none of them is
// removed.
INSTANTIATE_TEST_SUITE_P(
    KeptAlbums, GuardAndCap,
    ::testing::Values(RemovalCase{"19_of_100", 100, 19, false, {false, 19, 0}},
                      RemovalCase{"30_of_100_trips", 100, 30, false, {true, 30, 0}},
                      RemovalCase{
                          "40_of_1000_under_the_cap_of_50", 1000, 40, false, {false, 40, 0}},
                      RemovalCase{"450_of_10000_stop_at_200", 10000, 450, false, {false, 200, 250}},
                      RemovalCase{"an_approval_lifts_the_cap", 10000, 450, true, {false, 450, 0}}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeptAlbumsTest, a_copy_changed_on_disk_stays_and_counts_as_neither_removed_nor_left) {
  const auto kept = copies(3, 3);
  // As long as the old "copy 1", so the size alone cannot show the change; the content has to be
  // compared.
  qor_testkit::write_file(lib->folder() / "Albums/A/1.jpg", "copy X");
  auto got = remove_unwanted(*lib, kept, hashes(kept), clock->wall_ms());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Three were unwanted: two go, and the changed one is missing from both counts.
  EXPECT_EQ(*got, (Removal{false, 2, 0}));
  EXPECT_TRUE(fs::exists(lib->folder() / "Albums/A/1.jpg"));
}

TEST_F(KeptAlbumsTest, a_blocked_removal_pauses_the_viewer_with_every_copy_waiting) {
  const auto all = copies(100, 30);
  KeptRound round;
  round.kept.albums = {"alb:b"};
  round.unwanted.assign(all.begin(), all.begin() + 30);
  planner->plan = round;
  // The home confirms all 30, so the guard alone is what stops them: 30 of 100 is the case that
  // trips it above.
  home->held = hashes(round.unwanted);
  EXPECT_EQ(step(), false);
  const Live l = env.live.live();
  EXPECT_EQ(l.state, "paused_by_guard");
  EXPECT_EQ(l.reason, "mass_change");
  EXPECT_EQ(l.copies_waiting, 30u);
  EXPECT_EQ(l.copies_removed, 0u);
  EXPECT_EQ(home->confirms.size(), 1u);
}

TEST_F(KeptAlbumsTest, a_kept_photo_whose_original_is_cached_is_not_fetched_and_counts_as_used) {
  qor_roles::viewer_kept::Kept kept;
  // With one of the 80 cached, 79 still lack an original, more than the 50 one round takes.
  for (std::uint8_t i = 1; i <= 80; ++i) kept.photos.insert(hash_of(i).text());
  ASSERT_TRUE(kept.save(*lib).has_value());
  // One is in the cache of opened originals already.
  const Hash32 cached = hash_of(1);
  add_photo(photo_row(cached, 1'700'000'000'000, ix::photo_status::kElsewhere));
  const fs::path file = lib->cache_path(cached, "IMG_0001.JPG");
  fs::create_directories(file.parent_path());
  qor_testkit::write_file(file, "bytes");
  // Two days before the clock's now.
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(clock->wall_ms()));
  const auto old = std::chrono::file_clock::from_sys(now - std::chrono::hours(48));
  fs::last_write_time(file, old);

  const auto picked = kept_without_original(*lib);
  EXPECT_EQ(picked.size(), 50u);
  EXPECT_EQ(std::count(picked.begin(), picked.end(), cached), 0);
  // Being picked over must renew the cached file's time, so that it counts as recently used. It
  // was set 48 hours back; a move of more than 47 brings it to within an hour of now, or later.
  EXPECT_GT(fs::last_write_time(file), old + std::chrono::hours(47));
}

}  // namespace
}  // namespace kept_albums_test
