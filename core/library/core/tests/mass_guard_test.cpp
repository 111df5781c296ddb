/*
 * Checks the guard that pauses a library when too many of its files change within an hour. track()
 * sets the library size that the limit depends on, note() reports changes, and the outcome is read
 * from the pause flag, the trip details and the open reports in the index. Counts add up over the
 * calls of a test until they grow too old or confirm_mass_change() clears them, so the order of
 * calls matters.
 */
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "qor/library/index/reports.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;

namespace {

class MassGuardTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    reopen();
  }
  void reopen() {
    // The old library must go first: while it is open it holds the folder's lock, and a second
    // open would be refused.
    lib.reset();
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  // Tracked files without a hash count one each.
  void track(std::uint64_t n) {
    write_rows(*lib, [&](ix::Index& index) {
      // One transaction for all rows, since the largest case inserts 20,000 of them.
      return index.with_tx([&](ix::Index& i) -> ix::Result<void> {
        for (std::uint64_t k = 0; k < n; ++k) {
          auto id = i.insert_file(file_row("Anna/f" + std::to_string(k) + ".jpg", std::nullopt));
          if (!id) return std::unexpected(id.error());
        }
        return {};
      });
    });
  }

  void note(std::uint64_t count, std::vector<std::string> examples = {}) {
    auto r = lib->note_changes(count, examples);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }

  // Reads the reports stored in the index, so a test can tell a recorded trip from a mere pause
  // flag.
  std::vector<ix::ReportRow> open_trips() {
    return lib
        ->with_index([](ix::Index& i) { return i.open_reports(ix::report_kind::kMassChange); })
        .value();
  }

  std::optional<Library> lib;
};

// The expected numbers follow "more than 5 percent", with a floor of 20 and a ceiling of 501: 399
// files trip at 20, 400 at 21 because 20 is exactly 5 percent, 1000 at 51, and 20000 at 501
// instead of 1001.
TEST_F(MassGuardTest, SmallestTotalThatTripsFollowsTheLibrarySize) {
  struct Case {
    std::uint64_t tracked, trips_at;
  };
  for (const Case c :
       {Case{399, 20}, Case{400, 21}, Case{1000, 51}, Case{10000, 501}, Case{20000, 501}}) {
    SCOPED_TRACE(c.tracked);
    // Clears the trip and the counts of the case before; on the first round there is nothing to
    // answer.
    ASSERT_TRUE(lib->confirm_mass_change().has_value());
    write_rows(*lib, [](ix::Index& i) { return i.conn().exec("DELETE FROM files"); });
    track(c.tracked);
    note(c.trips_at - 1);
    EXPECT_FALSE(lib->mass_change_paused());
    EXPECT_TRUE(open_trips().empty());
    note(1);
    EXPECT_TRUE(lib->mass_change_paused());
    EXPECT_EQ(open_trips().size(), 1u);
  }
}

TEST_F(MassGuardTest, NineteenNeverTripsAndTheCountsStopAtTheTrackedFiles) {
  note(0, {"ignored"});  // a scan without changes
  note(1, {"kept"});
  EXPECT_TRUE(open_trips().empty());
  note(18);
  EXPECT_FALSE(lib->mass_change_paused());
  EXPECT_FALSE(lib->mass_change_trip().has_value());

  track(10);
  note(11);  // 30 within the hour
  auto trip = lib->mass_change_trip();
  ASSERT_TRUE(trip.has_value());
  // 30 changes were counted, but no more than the 10 tracked files are reported.
  EXPECT_EQ(trip->changed, 10u);
  EXPECT_EQ(trip->tracked, 10u);
  EXPECT_EQ(trip->examples, (std::vector<std::string>{"kept"}));
}

TEST_F(MassGuardTest, AnEventCountsForExactlyOneHour) {
  note(10);
  clock->advance(std::chrono::milliseconds(3'600'000));
  note(10);  // the first is exactly 3,600,000 ms old and counts
  EXPECT_TRUE(lib->mass_change_paused());

  ASSERT_TRUE(lib->confirm_mass_change().has_value());
  note(10);
  clock->advance(std::chrono::milliseconds(3'600'001));
  note(10);
  EXPECT_FALSE(lib->mass_change_paused());
  // The first 10 are 1 ms too old, so the sum is 10 + 9 = 19; had they counted, 29 would have
  // tripped.
  note(9);
  EXPECT_FALSE(lib->mass_change_paused());
}

TEST_F(MassGuardTest, ExamplesAreTheFirstFiveAndATripIsReportedOnce) {
  note(3, {"a1", "a2", "a3"});
  note(3, {"b1", "b2", "b3"});
  note(3, {"c1", "c2", "c3"});
  // 9 + 20 = 29 trips. The five places for examples were full after "b2", so the c and d names are
  // dropped.
  note(20, {"d1"});
  auto trip = lib->mass_change_trip();
  ASSERT_TRUE(trip.has_value());
  EXPECT_EQ(trip->examples, (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2"}));
  EXPECT_EQ(trip->changed, 0u);  // an empty library

  // Tripped: no new example, no second report, the counts of the moment.
  note(50, {"e1"});
  auto again = lib->mass_change_trip();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->examples, trip->examples);
  EXPECT_EQ(again->changed, trip->changed);
  EXPECT_EQ(open_trips().size(), 1u);

  // After a quiet hour a fresh list of examples starts.
  ASSERT_TRUE(lib->confirm_mass_change().has_value());
  clock->advance(std::chrono::hours(2));
  note(1, {"f1"});
  note(19, {"g1"});
  EXPECT_EQ(lib->mass_change_trip()->examples, (std::vector<std::string>{"f1", "g1"}));
}

TEST_F(MassGuardTest, ConfirmAnswersEveryOpenTripAndARestartKeepsTheTrip) {
  EXPECT_TRUE(lib->confirm_mass_change().has_value());  // nothing open: nothing written
  note(20);
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    auto id =
        i.add_report(ix::report_kind::kMassChange, std::nullopt, std::string_view("older"), 5);
    if (!id) return std::unexpected(id.error());
    return {};
  });
  // The new handle has counted nothing itself, so the trip it shows comes from the stored reports.
  reopen();
  auto trip = lib->mass_change_trip();
  ASSERT_TRUE(trip.has_value());
  EXPECT_EQ(trip->changed, 0u);
  EXPECT_EQ(trip->tracked, 0u);
  EXPECT_TRUE(trip->examples.empty());

  // Moves the clock so that the time of the answer differs from the times of the reports.
  clock->advance(std::chrono::seconds(7));
  const std::uint64_t confirmed = clock->wall_ms();
  ASSERT_TRUE(lib->confirm_mass_change().has_value());
  EXPECT_FALSE(lib->mass_change_paused());
  EXPECT_FALSE(lib->mass_change_trip().has_value());
  const fs::path db = lib->index_path();
  lib.reset();
  // Both reports must carry the same answer and the same time, hence the same line twice.
  const std::string line = std::to_string(confirmed) + "|1\n";
  EXPECT_EQ(sqlite3_lines(db, "SELECT answered_ms, answer FROM reports WHERE kind = 4 ORDER BY id"),
            line + line);
}

}  // namespace
