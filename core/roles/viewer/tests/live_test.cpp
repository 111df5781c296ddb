// A Viewer's live state against a real Viewer library in a temporary
// folder: the page's answer with its removal guard's real file, the cache
// limit of the library's settings, "viewer.changed" on a real event bus,
// start over, the wake and the three locks.

#include "qor/roles/viewer/live.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "qor/library/qordir/settings.hpp"
#include "qor/roles/viewer_kept/plan.hpp"
#include "qor/testkit/files.hpp"
#include "reads_fixture.hpp"

namespace viewer_live_test {
namespace {

using namespace library_test;
using library_test::reads::hash_of;
using namespace qor_roles::viewer;
using nlohmann::json;
using qor_roles::viewer::Live;
using qor_roles::viewer::publish;
using qor_roles::viewer::ViewerEnv;
using qor_roles::viewer_kept::Kept;

// The fixture keeps the live record and the kept list in memory beside the base fixture's real
// library. A test changes the record through live.set or edits kept, then reads what the page
// would get through answer(). The guard file and the settings live on disk in that library, so
// they outlast a change to the record.
class ViewerLiveTest : public ViewerReadsTest {
 protected:
  json answer() const { return live.json(*lib, kept); }

  // The Viewer opened again with this cache setting.
  void reopen_with_cache_gb(double gb) {
    // The running library is let go before its settings file is replaced, so the new limit is read
    // when the library opens again. lib stays empty until that open succeeds.
    lib.reset();
    qor_library::qordir::Settings s;
    s.view_cache_gb = gb;
    nlohmann::ordered_json j;
    qor_library::qordir::to_json(j, s);
    ASSERT_TRUE(sfs.write_replace(paths.settings_json, j.dump()).has_value());
    auto c = config();
    c.seams.warm_readers = false;
    auto r = open(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    lib.emplace(std::move(r->library));
  }

  // The path comes from the guard itself, and is asked for on each call because
  // reopen_with_cache_gb replaces lib.
  std::filesystem::path guard_file() const {
    return qor_roles::viewer_kept::removal_guard(*lib).path();
  }
  // The removal guard trips on a batch of `changed` removals among 1000
  // copies, through its own writer.
  void trip_guard(std::uint64_t changed) {
    // The check writes the guard's file even when nothing trips. The last assertion ties the
    // helper to two uses: 0 removals proceed, and any other number has to trip, as 600 of 1000
    // does. The two paths come back as the trip's examples in the answer.
    auto v = qor_roles::viewer_kept::removal_guard(*lib).check(
        clock->wall_ms(), changed, 1000, {"Albums/A/1.jpg", "Albums/A/2.jpg"});
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->proceed(), changed == 0);
  }

  ViewerLive live;
  Kept kept;
};

TEST_F(ViewerLiveTest, AFreshEngineWaitsWithNothingToShow) {
  const json j = answer();
  EXPECT_EQ(j["role"], "viewer");
  EXPECT_EQ(j["state"], "waiting");
  for (const char* key : {"reason", "from_id", "from_name", "last_complete_ms", "guard"})
    EXPECT_TRUE(j[key].is_null()) << key;
  EXPECT_EQ(j["passes"], 0);
  EXPECT_EQ(j["copying"],
            json({{"photos", 0}, {"copied", 0}, {"bytes", 0}, {"copied_bytes", 0}, {"failed", 0}}));
  for (const char* key : {"photos_known", "previews_missing", "catalogue_added", "previews_wanted",
                          "previews_stored", "kept_albums", "kept_photos", "kept_bytes",
                          "copies_removed", "copies_waiting", "cache_bytes"})
    EXPECT_EQ(j[key], 0) << key;
  // The setting's default of 20 GiB.
  EXPECT_EQ(j["cache_limit_bytes"], 21474836480ull);
  EXPECT_EQ(j["is_backup"], false);
  EXPECT_EQ(j["carry"],
            json({{"photos", 0}, {"bytes", 0}, {"unexplained_files", 0}, {"wrong_size_files", 0}}));
  EXPECT_EQ(j["main_folder"], library.string());
  // The checks above name all 24 keys, so a key added to the answer fails here until this test
  // covers it.
  EXPECT_EQ(j.size(), 24u);
}

TEST_F(ViewerLiveTest, TheRecordAndTheLibraryShowThrough) {
  // Three catalogue photos, one with its small preview here; one photo held.
  add_photo(photo_row(hash_of(1), 1, ix::photo_status::kElsewhere));
  add_photo(photo_row(hash_of(2), 2, ix::photo_status::kElsewhere));
  add_photo(photo_row(hash_of(3), 3, ix::photo_status::kElsewhere));
  // This photo is held here, so it stays out of photos_known, which is 3 and not 4. Of those three
  // only photo 2 has its small preview, which leaves 2 missing.
  add_photo(photo_row(hash_of(4), 4));
  add_preview(hash_of(2), 320);
  kept.albums = {"a", "b", "c"};
  // kept_albums is the number of albums less the number of follow entries: 3 - 1 = 2 here. Further
  // down, 1 album with 2 entries would give -1, and the answer stops at 0.
  kept.follow = {{"a", "c"}};
  kept.photos = {hash_of(5).text(), hash_of(6).text()};
  const DeviceId home = library_test::device(9);
  // The numbers differ from one another so that two swapped fields show up as a failure.
  live.set([&](Live& l) {
    l.state = std::string(kCopyingAlbums);
    l.reason = "not_complete";
    l.from = std::pair(home, std::string("Study PC"));
    l.last_complete_ms = 1'700'000'000'000;
    l.passes = 4;
    l.copies_removed = 6;
    l.copies_waiting = 0;
    l.round_report.catalogue_added = 11;
    l.round_report.small_previews_asked = 12;
    l.round_report.small_previews = 13;
    l.kept_report.asked = 20;
    l.kept_report.copied = 5;
    l.kept_report.already_here = 3;
    l.kept_report.asked_bytes = 2000;
    l.kept_report.copied_bytes = 800;
    l.kept_report.failed = 1;
  });
  const json j = answer();
  EXPECT_EQ(j["state"], "copying_albums");
  EXPECT_EQ(j["reason"], "not_complete");
  EXPECT_EQ(j["from_id"], home.text());
  EXPECT_EQ(j["from_name"], "Study PC");
  EXPECT_EQ(j["last_complete_ms"], 1'700'000'000'000ull);
  EXPECT_EQ(j["passes"], 4);
  EXPECT_EQ(j["copies_removed"], 6);
  EXPECT_EQ(j["photos_known"], 3);
  EXPECT_EQ(j["previews_missing"], 2);
  EXPECT_EQ(j["catalogue_added"], 11);
  EXPECT_EQ(j["previews_wanted"], 12);
  EXPECT_EQ(j["previews_stored"], 13);
  EXPECT_EQ(j["kept_albums"], 2);
  EXPECT_EQ(j["kept_photos"], 2);
  // Photos already here count as copied, 5 + 3 = 8 of 20, while copied_bytes holds only the bytes
  // that were copied, 800 of 2000.
  EXPECT_EQ(
      j["copying"],
      json({{"photos", 20}, {"copied", 8}, {"bytes", 2000}, {"copied_bytes", 800}, {"failed", 1}}));

  // More follow entries than albums never count below 0.
  kept.albums = {"a"};
  kept.follow = {{"a", "b"}, {"x", "y"}};
  EXPECT_EQ(answer()["kept_albums"], 0);
}

// A trip replaces the shown state and reason when copies are waiting or no round has passed yet.
// After a round with nothing waiting, the record's own words show again. The number waiting is the
// record's own if it is above 0. Before the first round it falls back to the trip's count, so 0
// waiting with a trip of 600 shows 600, and 7 waiting shows 7. A file that cannot be read counts
// as a trip of 0 files.
TEST_F(ViewerLiveTest, TheRemovalGuardPausesWhileCopiesWaitOrBeforeTheFirstRound) {
  enum class File { none, no_trip, trip, unreadable };
  // file, passes, waiting, state and reason set up a case; the shown_ fields are what the page
  // must get for it. An empty reason stands for none in the record.
  struct Case {
    const char* name;
    File file;
    std::uint64_t passes, waiting;
    std::string state, reason, shown_state;
    json shown_reason;
    std::uint64_t shown_waiting;
  } cases[] = {
      {"no guard file", File::none, 0, 0, "waiting", "", "waiting", nullptr, 0},
      {"a file without a trip", File::no_trip, 0, 4, "up_to_date", "", "up_to_date", nullptr, 4},
      {"a trip before any round", File::trip, 0, 0, "waiting", "", "paused_by_guard", "mass_change",
       600},
      {"a trip before any round, copies waiting", File::trip, 0, 7, "waiting", "",
       "paused_by_guard", "mass_change", 7},
      {"a trip after a round, nothing waiting", File::trip, 2, 0, "waiting", "not_complete",
       "waiting", "not_complete", 0},
      {"a trip after a round, copies waiting", File::trip, 2, 3, "up_to_date", "",
       "paused_by_guard", "mass_change", 3},
      {"unreadable before any round", File::unreadable, 0, 0, "waiting", "", "paused_by_guard",
       "mass_change", 0},
      {"unreadable after a round", File::unreadable, 1, 0, "up_to_date", "", "up_to_date", nullptr,
       0},
  };
  const json open_trip = {{"at_ms", clock->wall_ms()},
                          {"changed_files", 600},
                          {"files_total", 1000},
                          {"examples", {"Albums/A/1.jpg", "Albums/A/2.jpg"}}};
  // An unreadable file still gives a guard object, filled with zeros, so the page can tell it from
  // no trip at all, which is null.
  const json zero_trip = {
      {"at_ms", 0}, {"changed_files", 0}, {"files_total", 0}, {"examples", json::array()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one library, so a trip left by the case before would leak into this one.
    // Removing a file that is not there is no error.
    std::filesystem::remove(guard_file());
    switch (c.file) {
      case File::none: break;
      case File::no_trip: trip_guard(0); break;
      case File::trip: trip_guard(600); break;
      // The JSON breaks off in the middle, so it cannot be parsed.
      case File::unreadable: qor_testkit::write_file(guard_file(), "{\"v\": 1, \"recent\""); break;
    }
    // This also proves that a check without a trip leaves a file, so that "a file without a trip"
    // does not quietly repeat "no guard file".
    ASSERT_EQ(std::filesystem::exists(guard_file()), c.file != File::none);
    live.set([&](Live& l) {
      l.passes = c.passes;
      l.copies_waiting = c.waiting;
      l.state = c.state;
      l.reason = c.reason.empty() ? std::nullopt : std::optional(c.reason);
    });
    const json j = answer();
    EXPECT_EQ(j["state"], c.shown_state);
    EXPECT_EQ(j["reason"], c.shown_reason);
    EXPECT_EQ(j["copies_waiting"], c.shown_waiting);
    // The guard's details depend on the file alone. They are shown even in the case where the
    // state is not replaced, after a round with nothing waiting.
    const json guard = c.file == File::trip         ? open_trip
                       : c.file == File::unreadable ? zero_trip
                                                    : json(nullptr);
    EXPECT_EQ(j["guard"], guard);
    // The record itself is never changed by the override.
    EXPECT_EQ(live.live().state, c.state);
  }
}

TEST_F(ViewerLiveTest, TheCacheLimitComesFromTheSetting) {
  const struct {
    double gb;
    // One GB of the setting is 2^30 bytes: 20 gives 20 * 1073741824 = 21474836480, and 0.5 gives
    // 2^29. Zero and negative settings both mean a limit of 0.
    std::uint64_t bytes;
  } cases[] = {{20, 21474836480ull}, {0.5, 1ull << 29}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    reopen_with_cache_gb(c.gb);
    EXPECT_EQ(answer()["cache_limit_bytes"], c.bytes) << c.gb;
  }
  // Values that a settings file cannot hold, through the same rule.
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.0, -1.0, -inf, std::nan(""), inf})
    EXPECT_EQ(cache_limit_bytes(bad), 0u) << bad;
  EXPECT_EQ(cache_limit_bytes(20), 21474836480ull);
  // A finite value too large for 64 bits stops at the largest number, unlike infinity, which gives
  // 0. Converting such a double directly would be undefined behaviour.
  EXPECT_EQ(cache_limit_bytes(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ViewerLiveTest, ViewerChangedCarriesTheLiveWordNeverTheOverride) {
  auto bus = std::make_shared<qor_api::events::EventBus>(clock);
  // The subscription comes before the first publish, so all four events are waiting when the loop
  // below drains them.
  auto rx = bus->subscribe();
  const ViewerEnv env{live, bus, clock};
  trip_guard(600);
  // The override is shown to be in force first; the "waiting" in the first event can then only
  // come from the record itself.
  ASSERT_EQ(answer()["state"], "paused_by_guard");
  publish(env);
  live.set([](Live& l) { l.state = std::string(kSyncing); });
  publish(env);
  // Nothing changed since the last publish, and an event still goes out: publish does not drop
  // repeats.
  publish(env);
  // A wall clock past the signed range gives the largest signed time.
  clock->set_wall_ms(std::numeric_limits<std::uint64_t>::max());
  publish(env);
  std::vector<std::pair<json, std::int64_t>> seen;
  while (auto e = rx.try_recv()) {
    EXPECT_EQ((*e)->type, "viewer.changed");
    seen.emplace_back((*e)->data, (*e)->at_ms);
  }
  const auto at = static_cast<std::int64_t>(qor_clock::ManualClock::kDefaultWallMs);
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(seen, (std::vector<std::pair<json, std::int64_t>>{{{{"state", "waiting"}}, at},
                                                              {{{"state", "syncing"}}, at},
                                                              {{{"state", "syncing"}}, at},
                                                              {{{"state", "syncing"}}, most}}));
  EXPECT_EQ(now_i64(*clock), most);
}

TEST_F(ViewerLiveTest, StartOverGivesAFreshEnginesAnswerAndEmptiesTheFetchTable) {
  // Taken before any change, from the same library, so the whole answer can be compared after the
  // clear.
  const json fresh = answer();
  live.set([&](Live& l) {
    l.state = std::string(kDiskFull);
    l.reason = std::string(kDiskFull);
    l.from = std::pair(library_test::device(9), std::string("Home"));
    l.last_complete_ms = 5;
    l.previews_asked_ms = 6;
    l.passes = 3;
    l.copies_removed = 2;
    l.copies_waiting = 1;
    l.round_report.catalogue_added = 1;
    l.kept_report.asked = 1;
  });
  // Holding this pointer keeps the old lock alive, so a new lock cannot reuse its address and the
  // comparison after the clear means something.
  const auto held = live.fetch_lock(hash_of(1));
  (void)live.fetch_lock(hash_of(2));
  // The second lock's pointer was dropped at once, yet its entry still counts: the table keeps
  // entries until fetch_done or clear.
  ASSERT_EQ(live.fetch_locks(), 2u);
  live.wake().notify_one();
  ASSERT_NE(answer(), fresh);

  live.clear();
  // Comparing the record as well covers fields that the answer has no key for, such as
  // previews_asked_ms.
  EXPECT_EQ(live.live(), Live{});
  EXPECT_EQ(answer(), fresh);
  EXPECT_EQ(live.fetch_locks(), 0u);
  // A fetch still running keeps its own lock; the next asker gets a new one.
  EXPECT_NE(live.fetch_lock(hash_of(1)), held);
  // The wake and the waits are not start over's.
  EXPECT_TRUE(live.wake().try_take());
  EXPECT_EQ(live.wait_after(true), std::chrono::seconds(60));
  EXPECT_EQ(live.wait_after(false), std::chrono::seconds(300));
}

TEST(ViewerLiveShared, CopiesShareOneStateAndTheLocksStayApart) {
  const ViewerLive a;
  const ViewerLive b = a;
  // The change goes through a const copy: the handles are const, the state they share is not.
  b.set([](Live& l) { l.passes = 2; });
  EXPECT_EQ(a.live().passes, 2u);
  EXPECT_EQ(&a.viewer_lock(), &b.viewer_lock());
  EXPECT_EQ(a.fetch_lock(Hash32{}), b.fetch_lock(Hash32{}));
  b.fetch_done(Hash32{});
  EXPECT_EQ(a.fetch_locks(), 0u);

  // The kept-list lock held: the record and the fetch table are still free.
  {
    // If one of the calls below took this lock too, the test could hang here instead of failing.
    std::lock_guard kept(a.viewer_lock());
    b.set([](Live& l) { ++l.copies_removed; });
    (void)b.fetch_lock(Hash32{});
    b.clear();
  }
  // A change may read the fetch table: its mutex is not the record's.
  a.set([&](Live& l) { l.copies_waiting = a.fetch_locks() + 7; });
  // b.clear() has just emptied the shared table, so the change stored 0 + 7.
  EXPECT_EQ(b.live().copies_waiting, 7u);

  // A change that fails part-way leaves the record as it was left, usable.
  EXPECT_THROW(a.set([](Live& l) {
    // Written before the throw, this value stays: set passes the exception on and undoes nothing.
    // The next set still gets the record's lock and counts on from 9 to 10.
    l.passes = 9;
    throw std::runtime_error("a failing change");
  }),
               std::runtime_error);
  EXPECT_EQ(b.live().passes, 9u);
  b.set([](Live& l) { ++l.passes; });
  EXPECT_EQ(a.live().passes, 10u);
}

// Three notifications before anyone takes one merge into a single wake-up, which is kept until it
// is taken. A burst of changes therefore leads to one early wake, not three.
TEST(ViewerLiveShared, TheWakeKeepsAtMostOneWakeUp) {
  const ViewerLive live;
  EXPECT_FALSE(live.wake().try_take());
  live.wake().notify_one();
  live.wake().notify_one();
  live.wake().notify_one();
  EXPECT_TRUE(live.wake().try_take());
  EXPECT_FALSE(live.wake().try_take());
}

}  // namespace
}  // namespace viewer_live_test
